/*
 * Tests the text scrubber redact_text, the token test looks_like_token and the PublicError type
 * built on them. A parameterized table feeds redact_text one input per row and compares the whole
 * output, so spacing and punctuation around a replaced word are checked as well as the
 * replacement. Each generated test is named after the row's name field. The PublicError tests
 * check that the message is scrubbed while the code is kept verbatim, the JSON and debug forms,
 * and the exact code and text that to_public gives for every RemoteError and UpdateError listed.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace zovodevado {
namespace {

// One row of the redaction table; name becomes the generated test's name, so it must be a valid
// test name such as the snake_case words used in the rows.
struct RedactCase {
  const char* name;
  std::string input;
  std::string expected;
};

class RedactTable : public ::testing::TestWithParam<RedactCase> {};

// The rows pin exact boundaries: a setting name of 77 'a' plus KEY is 80 bytes and is redacted
// while 81 bytes stays; 32 hex digits are redacted and 31 stay; a 24-byte mixed token is redacted
// and 23 bytes stay; after Bearer only the next piece is read, so a second space leaves the word
// alone.
TEST_P(RedactTable, Replaces) {
  EXPECT_EQ(redact_text(GetParam().input), GetParam().expected);
}

// Every rule, the rule boundaries, and the punctuation and white space kept around a word.
INSTANTIATE_TEST_SUITE_P(
    Words, RedactTable,
    ::testing::Values(
        RedactCase{"empty", "", ""}, RedactCase{"white_space_kept", "a  b\tc", "a  b\tc"},
        RedactCase{"only_white_space", " \t\n ", " \t\n "},
        RedactCase{"unicode_space_separates", "see\u00a0https://x.org", "see\u00a0[link]"},
        RedactCase{"ideographic_space_separates", "see\u3000/tmp/a", "see\u3000[path]"},
        RedactCase{"link", "go https://example.com/a?b=1 now", "go [link] now"},
        RedactCase{"link_capitals", "HTTPS://EXAMPLE.COM", "[link]"},
        RedactCase{"http_link", "http://127.0.0.1:8080", "[link]"},
        RedactCase{"link_prefix_alone_stays", "http:/", "http:/"},
        RedactCase{"home_path_in_parens", "(~/notes.txt),", "([path]),"},
        RedactCase{"root_word_stays", "/tmp", "/tmp"},
        RedactCase{"absolute_path", "/tmp/a", "[path]"},
        RedactCase{"drive_path", "C:\\x", "[path]"},
        RedactCase{"drive_path_forward", "D:/dir", "[path]"},
        RedactCase{"drive_root_stays", "C:\\", "C:\\"},
        RedactCase{"model_file_capitals", "model.Q4.GGUF", "[model file]"},
        RedactCase{"model_file_inside", "x.gguf.part2", "[model file]"},
        RedactCase{"partial_download", "weights.partial", "[model file]"},
        RedactCase{"model_before_path", "/models/a.gguf", "[model file]"},
        RedactCase{"bearer_next_word", "Bearer abc", "Bearer [redacted]"},
        RedactCase{"bearer_lower", "bearer abc, more", "bearer [redacted], more"},
        RedactCase{"bearer_reads_only_next_piece", "Bearer  abc", "Bearer  abc"},
        RedactCase{"bearer_quoted", "\"Bearer\" xyz", "\"Bearer\" [redacted]"},
        RedactCase{"key_setting", "api_key=1", "api_key=[redacted]"},
        RedactCase{"key_inside_word", "monkey=banana", "monkey=[redacted]"},
        RedactCase{"key_name_case_kept", "MyToken=x", "MyToken=[redacted]"},
        RedactCase{"password_setting", "--password=hunter2", "--password=[redacted]"},
        RedactCase{"empty_value_stays", "api_key=", "api_key="},
        RedactCase{"name_81_bytes_stays", std::string(78, 'a') + "KEY=v",
                   std::string(78, 'a') + "KEY=v"},
        RedactCase{"name_80_bytes", std::string(77, 'a') + "KEY=v",
                   std::string(77, 'a') + "KEY=[redacted]"},
        RedactCase{"plain_setting_stays", "mode=fast", "mode=fast"},
        RedactCase{"token_value", "id=abcdefghijklmnopqrstuvw1", "id=[redacted]"},
        RedactCase{"hex_value", "sum=" + std::string(32, 'f'), "sum=[redacted]"},
        RedactCase{"hex_value_31_stays", "sum=" + std::string(31, 'f'),
                   "sum=" + std::string(31, 'f')},
        RedactCase{"email", "write to a.b@example.com now", "write to [email] now"},
        RedactCase{"email_ending_in_dot_stays", "a.b@example.com.", "a.b@example.com."},
        RedactCase{"email_in_brackets", "<me@x.io>", "<[email]>"},
        RedactCase{"email_core_ending_in_dot_stays", "\"me@x.io.\"", "\"me@x.io.\""},
        RedactCase{"email_two_ats_stays", "a@b@c.d", "a@b@c.d"},
        RedactCase{"email_domain_dot_first_stays", "a@.bc", "a@.bc"},
        RedactCase{"email_no_dot_stays", "user@host", "user@host"},
        RedactCase{"email_no_user_stays", "@x.io", "@x.io"},
        RedactCase{"equals_falls_through_to_email", "to=me@x.io", "[email]"},
        RedactCase{"hex_32_digits", std::string(32, '7'), "[redacted]"},
        RedactCase{"digits_31_stay", std::string(31, '7'), std::string(31, '7')},
        RedactCase{"signed_token", "eyJhbGc.eyJzdWI.sig", "[redacted]"},
        RedactCase{"signed_token_three_dots_stays", "eyJa.b.c.d", "eyJa.b.c.d"},
        RedactCase{"signed_token_lower_stays", "eyj.a.b", "eyj.a.b"},
        RedactCase{"token_24", "abcdefghijklmnopqrstuvw1", "[redacted]"},
        RedactCase{"token_23_stays", "abcdefghijklmnopqrstuv1", "abcdefghijklmnopqrstuv1"},
        RedactCase{"letters_only_stay", std::string(30, 'q'), std::string(30, 'q')},
        RedactCase{"token_in_quotes", "'sk-abcdefghij0123456789XYZ';", "'[redacted]';"},
        RedactCase{"only_punctuation_stays", "()[]{}", "()[]{}"},
        RedactCase{"non_ascii_word_stays", "caf\u00e9 \u00f1and\u00fa",
                   "caf\u00e9 \u00f1and\u00fa"},
        RedactCase{"invalid_utf8_kept", std::string("a\xff b"), std::string("a\xff b")},
        RedactCase{"trailing_space_kept", "see /a/b ", "see [path] "}),
    [](const auto& row) { return std::string(row.param.name); });

// The expectations require at least 24 bytes with at least one letter and one digit, drawn from
// letters, digits and - _ + / =; the second case is 7 + 20 = 27 bytes, while a trailing dot or a
// non-ASCII byte rejects the whole word.
TEST(LooksLikeToken, Boundaries) {
  EXPECT_TRUE(looks_like_token("abcdefghijklmnopqrstuvw1"));
  EXPECT_TRUE(looks_like_token("A1-_+/=aaaaaaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(looks_like_token("abcdefghijklmnopqrstuv1"));  // 23 bytes
  EXPECT_FALSE(looks_like_token(std::string(24, '1')));       // no letter
  EXPECT_FALSE(looks_like_token(std::string(24, 'a')));       // no digit
  EXPECT_FALSE(looks_like_token("abcdefghijklmnopqrstuvw1."));
  EXPECT_FALSE(looks_like_token("abcdefghijklmnopqrstuvw1\u00e9"));
}

TEST(PublicError, MessageIsScrubbedCodeIsNot) {
  // The code looks like a link but must come back unchanged, while the path and the email in the
  // message are replaced.
  PublicError e("https://code", "could not open /home/u/x.txt for me@x.io");
  EXPECT_EQ(e.code(), "https://code");
  EXPECT_EQ(e.message(), "could not open [path] for [email]");

  // The rvalue string constructor must scrub just like the one taking a literal.
  std::string owned = "token abcdefghijklmnopqrstuvw1";
  PublicError moved("x", std::move(owned));
  EXPECT_EQ(moved.message(), "token [redacted]");
}

TEST(PublicError, JsonAndDisplayForms) {
  PublicError empty("x", "");
  // An empty message still appears as an empty string field in both the serialized text and the
  // JSON value.
  EXPECT_EQ(empty.to_json(), R"({"code":"x","message":""})");
  EXPECT_EQ(empty.message(), "");
  EXPECT_EQ(empty.to_json_value(), (nlohmann::json{{"code", "x"}, {"message", ""}}));

  PublicError quoted("forbidden", "Say \"no\".");
  // The quotes inside the message must be escaped in both the JSON and the debug form, and
  // streaming the error must write exactly debug().
  EXPECT_EQ(quoted.to_json(), R"({"code":"forbidden","message":"Say \"no\"."})");
  EXPECT_EQ(quoted.debug(), R"(PublicError { code: "forbidden", message: "Say \"no\"." })");
  std::ostringstream os;
  os << quoted;
  EXPECT_EQ(os.str(), quoted.debug());
}

TEST(PublicError, RemoteTable) {
  struct Row {
    RemoteError kind;
    const char* code;
    const char* message;
  };
  // Messages are compared word for word, so any change to a user-facing text must be made in this
  // table too.
  const Row rows[] = {
      {RemoteError::Offline, "computer_offline",
       "That computer is not connected right now. Check that Varodo Vira is open on it, then try "
       "again."},
      {RemoteError::DidNotAnswer, "computer_did_not_answer",
       "That computer did not answer. Choose Trust on it when it asks, then try again."},
      {RemoteError::WrongComputer, "wrong_computer",
       "That computer is not one of your account's computers."},
      {RemoteError::ConnectionLost, "connection_lost",
       "The connection to that computer was lost. Try again."},
      {RemoteError::MessageTooLarge, "message_too_large", "That message is too large to send."},
      {RemoteError::SignedOut, "signed_out", "Sign in to continue."},
  };
  for (const Row& row : rows) {
    PublicError e = to_public(row.kind);
    EXPECT_EQ(e.code(), row.code);
    EXPECT_EQ(e.message(), row.message);
  }
}

TEST(PublicError, UpdateTable) {
  struct Row {
    UpdateError kind;
    const char* code;
    const char* message;
  };
  // Each UpdateError listed must map to its own code and exact message.
  const Row rows[] = {
      {UpdateError::Refused, "update_refused", "The update is not available from here."},
      {UpdateError::Network, "update_network", "Could not reach the download server."},
      {UpdateError::Manifest, "update_manifest", "The update information was not valid."},
      {UpdateError::Mismatch, "update_mismatch",
       "The download did not match its checksum and was removed."},
      {UpdateError::Disk, "update_disk", "The update could not be saved on this computer."},
  };
  for (const Row& row : rows) {
    PublicError e = to_public(row.kind);
    EXPECT_EQ(e.code(), row.code);
    EXPECT_EQ(e.message(), row.message);
  }
}

}  // namespace
}  // namespace zovodevado
