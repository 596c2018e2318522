#pragma once
// A table of reading cases: the input text, whether it reads, and a part of the refusal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "core/base/json/reader.h"

namespace zovodevado::catalog::test {

struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
  const char* error_part = "";
};

template <class T, class Parse>
void expect_reads_with(std::initializer_list<ReadCase> cases, Parse parse) {
  for (const ReadCase& c : cases) {
    auto got = parse(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "read" : got.error().text);
    if (!got) {
      EXPECT_THAT(got.error().text, ::testing::HasSubstr(c.error_part)) << c.name;
    }
  }
}

template <class T>
void expect_reads(std::initializer_list<ReadCase> cases) {
  expect_reads_with<T>(cases, [](const std::string& t) { return json::parse_record<T>(t); });
}

}  // namespace zovodevado::catalog::test
