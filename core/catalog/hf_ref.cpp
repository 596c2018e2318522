/*
 * Reads a model-hub file location (repository, revision, licence and file list) and each file
 * entry from JSON with json::read_record, and writes both back as objects. Each write emits the
 * same key names, in the same order, as the field table of the matching read.
 */
#include "core/catalog/hf_ref.h"

namespace zovodevado::catalog {

json::Status read(json::Reader& r, HfFile& v) {
  // All three keys are required; the switch's default label handles index 2, sha256.
  static constexpr json::Field fields[] = {
      {"path", json::Required}, {"size", json::Required}, {"sha256", json::Required}};
  return json::read_record(r, "HfFile", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.path);
      case 1:
        return json::read_into(r, v.size);
      default:
        return json::read_into(r, v.sha256);
    }
  });
}

json::Status read_hf_file_list(json::Reader& r, std::vector<HfFile>& out) {
  return json::read_into(r, out);
}

json::Status read(json::Reader& r, HfRef& v) {
  // Callback index i is position i in this table, so files, the fourth key, reaches the default
  // label and is read as a list of HfFile.
  static constexpr json::Field fields[] = {{"repo", json::Required},
                                           {"revision", json::Required},
                                           {"license", json::Required},
                                           {"files", json::Required}};
  return json::read_record(r, "HfRef", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.repo);
      case 1:
        return json::read_into(r, v.revision);
      case 2:
        return json::read_into(r, v.license);
      default:
        return read_hf_file_list(r, v.files);
    }
  });
}

void write(json::Writer& w, const HfFile& v) {
  w.begin_object()
      .member("path", v.path)
      .member("size", v.size)
      .member("sha256", v.sha256)
      .end_object();
}

void write(json::Writer& w, const HfRef& v) {
  w.begin_object()
      .member("repo", v.repo)
      .member("revision", v.revision)
      .member("license", v.license)
      .member("files", v.files)
      .end_object();
}

}  // namespace zovodevado::catalog
