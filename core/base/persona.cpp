/*
 * Reads, writes, cleans, loads and saves the persona record. read and write are the hooks the JSON
 * reader and writer find by argument-dependent lookup. load_persona_checked reads the file, checks
 * UTF-8, parses it and cleans the name, and marks the file damaged on every failure except a
 * missing file. save_persona writes the pretty form through the atomic writer.
 */
#include "core/base/persona.h"

#include "core/base/json/writer.h"
#include "core/base/text.h"

namespace zovodevado::base {

namespace fs = std::filesystem;

json::Status read(json::Reader& r, Persona& v) {
  static constexpr json::Field kFields[] = {{"name", json::Required}, {"onboarded", json::Default}};
  return json::read_record(r, "Persona", kFields, [&](std::size_t i) -> json::Status {
    // The callback index follows kFields: 0 is "name" and the other index is "onboarded". Adding a
    // field means extending both the table and this callback.
    if (i == 0) return json::read_into(r, v.name);
    return json::read_into(r, v.onboarded);
  });
}

void write(json::Writer& w, const Persona& v) {
  w.begin_object().member("name", v.name).member("onboarded", v.onboarded).end_object();
}

std::string clean_persona_name(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8(text, i);
    // Each step decodes one character, or c.len bytes of an invalid sequence. CR and LF become a
    // blank, and other valid control characters are dropped. Invalid bytes are copied unchanged.
    if (c.valid && (c.cp == U'\r' || c.cp == U'\n')) {
      kept.push_back(' ');
    } else if (!(c.valid && is_control_char(c.cp))) {
      kept.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  std::string_view trimmed = trim_unicode_space(kept);
  if (trimmed.empty()) return std::string(kDefaultPersonaName);
  std::string cut = take_chars(trimmed, kPersonaNameMaxChars);
  // The second trim removes blanks that the 20-character cut leaves at the end. Example: "
  // Sea\nOtter  " becomes "Sea Otter".
  return std::string(trim_unicode_space_end(cut));
}

PersonaLoad load_persona_checked(const fs::path& path) {
  IoResult<std::string> bytes = read_whole_file(path);
  if (!bytes) {
    // A missing file is the first-run case and gives the default persona without marking damage.
    if (bytes.error() == std::errc::no_such_file_or_directory) return {};
    mark_damaged(path);
    return {Persona{}, true};
  }
  if (!is_valid_utf8(*bytes)) {
    mark_damaged(path);
    return {Persona{}, true};
  }
  json::Read<Persona> parsed = json::parse_record<Persona>(*bytes);
  if (!parsed) {
    mark_damaged(path);
    return {Persona{}, true};
  }
  Persona p = std::move(*parsed);
  // The name read from disk is cleaned too, so an edited file cannot bring in a long or multi-line
  // name.
  p.name = clean_persona_name(p.name);
  return {std::move(p), false};
}

Persona load_persona(const fs::path& path) {
  return load_persona_checked(path).persona;
}

IoStatus save_persona(const fs::path& path, const Persona& persona) {
  json::Writer w(json::Style::Pretty);
  write(w, persona);
  return write_file_atomic(path, w.str());
}

}  // namespace zovodevado::base
