#pragma once
// Persona: the coding agent's name and whether the user finished its introduction, kept in
// "agent.json" in the data folder.
//
// Loading never fails: a missing or bad file gives the default persona ("Ostra", not onboarded).
// A file that exists but could not be read is remembered as damaged and kept aside as
// "agent.json.bad" right before the next save replaces it; load_persona_checked tells the
// caller. The functions keep no state; the persona in memory is guarded by its owner.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/files.h"
#include "core/base/json/reader.h"

namespace zovodevado::json {
class Writer;
}

namespace zovodevado::base {

inline constexpr std::string_view kDefaultPersonaName = "Ostra";
inline constexpr std::size_t kPersonaNameMaxChars = 20;

struct Persona {
  std::string name{kDefaultPersonaName};  // always a cleaned name
  bool onboarded = false;
  friend bool operator==(const Persona&, const Persona&) = default;
};

// "name" is required, "onboarded" defaults to false.
json::Status read(json::Reader& r, Persona& v);
void write(json::Writer& w, const Persona& v);

// Line breaks become blanks, control characters go, white space is trimmed, at most 20
// characters are kept; an empty result is "Ostra".
std::string clean_persona_name(std::string_view text);

struct PersonaLoad {
  Persona persona;
  bool damaged = false;  // the file existed but could not be read or parsed
};
PersonaLoad load_persona_checked(const std::filesystem::path& path);
Persona load_persona(const std::filesystem::path& path);

// Writes the record in the pretty form through the atomic writer ("agent.json.tmp" beside it).
[[nodiscard]] IoStatus save_persona(const std::filesystem::path& path, const Persona& persona);

}  // namespace zovodevado::base
