/*
 * Reads one catalog model and its parts, and turns the model enumerations into text and back. Each
 * enumeration has one name table, indexed by enumerator value, that serves name_of, read and write
 * alike, so a value read from text is written back under the same name. CatalogModel's reader
 * walks its key table with one case per key and hands the nested parts to the run-hint and variant
 * readers. RunHint is the only record here with a writer.
 */
#include "core/catalog/catalog_model.h"

#include <array>

#include "core/catalog/record_io.h"

namespace zovodevado::catalog {

namespace {
// Each table follows its enumeration's declaration order: ModelKind::Chat is 0 and gives "chat",
// ModelStatus::Unverified is 2 and gives "unverified". Reordering enumerators without their table
// changes both the names written and the values read.
constexpr std::array<std::string_view, 2> kKindNames{"chat", "image"};
constexpr std::array<std::string_view, 3> kStatusNames{"shipping", "discovered", "unverified"};
constexpr std::array<std::string_view, 2> kArchNames{"dense", "moe"};
}  // namespace

std::string_view name_of(ModelKind v) {
  return kKindNames[static_cast<std::size_t>(v)];
}
std::string_view name_of(ModelStatus v) {
  return kStatusNames[static_cast<std::size_t>(v)];
}
std::string_view name_of(ModelArch v) {
  return kArchNames[static_cast<std::size_t>(v)];
}

json::Status read(json::Reader& r, ModelKind& v) {
  return read_enum(r, "ModelKind", kKindNames, v);
}
json::Status read(json::Reader& r, ModelStatus& v) {
  return read_enum(r, "ModelStatus", kStatusNames, v);
}
json::Status read(json::Reader& r, ModelArch& v) {
  return read_enum(r, "ModelArch", kArchNames, v);
}
// Writes the same text name_of gives, so the name read and the name written agree for every value.
void write(json::Writer& w, const ModelKind& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const ModelStatus& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const ModelArch& v) {
  w.string(name_of(v));
}

// All three keys are Default, so a hint given as {} leaves every text without a value.
json::Status read(json::Reader& r, RunHint& v) {
  static constexpr json::Field fields[] = {
      {"link", json::Default}, {"command", json::Default}, {"license", json::Default}};
  return json::read_record(r, "RunHint", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.link);
      case 1:
        return json::read_into(r, v.command);
      default:
        return json::read_into(r, v.license);
    }
  });
}

// Called only when "run_hint" is present, because that key is Default. When it is absent, the
// model's run_hint stays empty.
json::Status read_optional_run_hint(json::Reader& r, std::optional<RunHint>& out) {
  return json::read_into(r, out);
}

// Catalog models and discovered models both read their variants through read_variant_list, so the
// two documents accept variants in the same form.
json::Status read_catalog_variant_list(json::Reader& r, std::vector<Variant>& out) {
  return read_variant_list(r, out);
}

json::Status read(json::Reader& r, CatalogModel& v) {
  // Seven keys are required: id, name, family, generation, kind, status and variants. The rest
  // keep their member defaults when absent, for example rank 0, arch Dense and approved false.
  static constexpr json::Field fields[] = {{"id", json::Required},
                                           {"name", json::Required},
                                           {"family", json::Required},
                                           {"generation", json::Required},
                                           {"kind", json::Required},
                                           {"roles", json::Default},
                                           {"rank", json::Default},
                                           {"params_b", json::Default},
                                           {"status", json::Required},
                                           {"x86_needs", json::Default},
                                           {"cpu_max_file_gb", json::Default},
                                           {"license", json::Default},
                                           {"commercial_use", json::Default},
                                           {"low_bit_ok", json::Default},
                                           {"arch", json::Default},
                                           {"active_params_b", json::Default},
                                           {"approved", json::Default},
                                           {"ram_constrained_for", json::Default},
                                           {"run_hint", json::Default},
                                           {"variants", json::Required}};
  // Cases follow the positions in `fields`, so status is case 8, after params_b, not next to kind.
  // The last key, variants, is the default branch, so any key added to the table needs its own
  // case before it.
  return json::read_record(r, "CatalogModel", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.id);
      case 1:
        return json::read_into(r, v.name);
      case 2:
        return json::read_into(r, v.family);
      case 3:
        return json::read_into(r, v.generation);
      case 4:
        return read(r, v.kind);
      case 5:
        return read_string_list(r, v.roles);
      case 6:
        return read_json_number(r, v.rank);
      case 7:
        return json::read_into(r, v.params_b);
      case 8:
        return read(r, v.status);
      case 9:
        return read_string_list(r, v.x86_needs);
      case 10:
        return json::read_into(r, v.cpu_max_file_gb);
      case 11:
        return json::read_into(r, v.license);
      case 12:
        return json::read_into(r, v.commercial_use);
      case 13:
        return json::read_into(r, v.low_bit_ok);
      case 14:
        return read(r, v.arch);
      case 15:
        return json::read_into(r, v.active_params_b);
      case 16:
        return json::read_into(r, v.approved);
      case 17:
        return json::read_into(r, v.ram_constrained_for);
      case 18:
        return read_optional_run_hint(r, v.run_hint);
      default:
        return read_catalog_variant_list(r, v.variants);
    }
  });
}

json::Status read_catalog_model_list(json::Reader& r, std::vector<CatalogModel>& out) {
  return json::read_into(r, out);
}

// Each member is an optional text written as the text or as null, so all three keys are always
// present. A hint holding only a command is written with "link" and "license" as null.
void write(json::Writer& w, const RunHint& v) {
  w.begin_object()
      .member("link", v.link)
      .member("command", v.command)
      .member("license", v.license)
      .end_object();
}

}  // namespace zovodevado::catalog
