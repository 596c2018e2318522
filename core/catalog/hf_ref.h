#pragma once
// Where the files of one downloadable model form live on the public model hub: the repository,
// its revision, its licence and each file with size and SHA-256 digest.
//
// Read strictly (every key required, no null, object or list form) inside catalog variants and
// discovery-cache variants alike; written only inside a variant (see variant.h). The texts are
// kept as they stand: their form is checked by the code that builds or uses them.
// Plain values; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"

namespace zovodevado::catalog {

struct HfFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const HfFile&, const HfFile&) = default;
};

struct HfRef {
  std::string repo;
  std::string revision;
  std::string license;
  std::vector<HfFile> files;
  friend bool operator==(const HfRef&, const HfRef&) = default;
};

json::Status read(json::Reader& r, HfFile& v);
json::Status read(json::Reader& r, HfRef& v);
json::Status read_hf_file_list(json::Reader& r, std::vector<HfFile>& out);
void write(json::Writer& w, const HfFile& v);
void write(json::Writer& w, const HfRef& v);

}  // namespace zovodevado::catalog
