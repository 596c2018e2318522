/*
 * Exercises FileSecretStore, a JSON file that maps service and key to a secret string. The tests
 * cover reads on a missing file, creation with owner-only permissions, sorted pretty output
 * checked against a golden file, and removal that deletes the file once it is empty. They also
 * cover damaged content moved aside to a .bad file, failures reported with the credential_store
 * error, and concurrent writers through separate handles. Each fixture test gets a fresh TempDir,
 * and the store must create the data subfolder itself. Tests that change user ids or the
 * environment run in a child process so the test process stays unchanged.
 */
#include "core/base/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace zovodevado::base {
namespace {

namespace fs = std::filesystem;
using testing::compare_golden;
using testing::file_exists;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Members initialise in declaration order, so tmp exists before path is formed and store is opened
// on it; the data folder is deliberately not created here.
class SecretStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path path = tmp / "data/secrets.json";
  FileSecretStore store{path};

  // Unwraps both layers of the result: a failed read is recorded as a test failure with its error
  // text and then returned as nullopt, so callers compare only the found secret or its absence.
  std::optional<std::string> get(std::string_view s, std::string_view k) {
    auto r = store.get(s, k);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
};

// A read against a file that does not exist succeeds with no value and must not create the parent
// folder as a side effect.
TEST_F(SecretStoreTest, GetOnMissingFileCreatesNothing) {
  EXPECT_EQ(get("svc", "k"), std::nullopt);
  EXPECT_FALSE(file_exists(tmp / "data"));
}

TEST_F(SecretStoreTest, SetCreatesPrivateFileAndFolder) {
  ASSERT_TRUE(store.set("svc", "k", "s3cret"));
  // Owner-only modes: 0600 for the file and 0700 for the folder the store had to create.
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(tmp / "data"), 0700u);
  EXPECT_EQ(get("svc", "k"), "s3cret");
  // A lookup needs both names to match: the same key under another service, or another key under
  // the same service, is absent.
  EXPECT_EQ(get("svc", "other"), std::nullopt);
  EXPECT_EQ(get("other", "k"), std::nullopt);
  // The temporary file used while writing must be gone after a successful set.
  EXPECT_FALSE(file_exists(tmp / "data/secrets.json.tmp"));
}

// Entries arrive in mixed order across two services, and one value holds quotes to check escaping;
// the golden file fixes the sorting and indentation.
TEST_F(SecretStoreTest, FileIsSortedPrettyJson) {
  ASSERT_TRUE(store.set("zovodevado-model-server", "srv-b", "key \"b\""));
  ASSERT_TRUE(
      store.set("app.zovodevado.desktop.model-delivery", "desktop-installation-token", "t"));
  ASSERT_TRUE(store.set("zovodevado-model-server", "srv-a", "key-a"));
  ASSERT_TRUE(store.set("app.zovodevado.desktop.model-delivery", "desktop-installation-id", "i"));
  // An empty result from compare_golden means no difference was found.
  EXPECT_EQ(compare_golden("base/secrets_two_services.json", read_file(path)), "");
}

TEST_F(SecretStoreTest, SetReplacesAndRemoveDeletesFileWhenEmpty) {
  ASSERT_TRUE(store.set("svc", "k", "one"));
  ASSERT_TRUE(store.set("svc", "k", "two"));
  EXPECT_EQ(get("svc", "k"), "two");
  // Removing the last key of the last service deletes the file rather than leaving an empty object
  // behind.
  ASSERT_TRUE(store.remove("svc", "k"));
  EXPECT_FALSE(file_exists(path));
  // Removing what is not there, with no file, succeeds and leaves no file.
  ASSERT_TRUE(store.remove("svc", "k"));
  EXPECT_FALSE(file_exists(path));
}

// A service that already has no keys survives a set, but a remove rewrites the file without any
// empty service while the other keys stay.
TEST_F(SecretStoreTest, EmptyServiceKeptBySetDroppedByRemove) {
  write_file(path, R"({"empty": {}, "svc": {"a": "1", "b": "2"}})");
  ASSERT_TRUE(store.set("svc", "c", "3"));
  EXPECT_NE(read_file(path).find("\"empty\": {}"), std::string::npos);
  ASSERT_TRUE(store.remove("svc", "c"));
  EXPECT_EQ(read_file(path).find("empty"), std::string::npos);
  EXPECT_EQ(get("svc", "a"), "1");
}

TEST_F(SecretStoreTest, RepeatedNameLaterWins) {
  // Both a key and a service name repeat; only the last service object counts, so its sibling's k
  // is lost and k2 is found.
  write_file(path, R"({"svc": {"k": "first", "k": "second"}, "svc": {"k2": "x"}})");
  EXPECT_EQ(get("svc", "k"), std::nullopt);
  EXPECT_EQ(get("svc", "k2"), "x");
}

// Damaged content reads as an empty store; the first change keeps the old file aside.
struct DamagedCase {
  const char* name;
  std::string content;
};
class SecretDamaged : public ::testing::TestWithParam<DamagedCase> {};

// A damaged file reads as no secret; the first set then writes a fresh file holding only the new
// entry and moves the old bytes, unchanged, to secrets.json.bad.
TEST_P(SecretDamaged, ReadsEmptyAndIsKeptAside) {
  TempDir tmp;
  const fs::path path = tmp / "secrets.json";
  write_file(path, GetParam().content);
  FileSecretStore store(path);
  auto got = store.get("svc", "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  ASSERT_TRUE(store.set("svc", "k", "v"));
  // The expected bytes show the pretty form: two-space indent and no final line break.
  EXPECT_EQ(read_file(path), "{\n  \"svc\": {\n    \"k\": \"v\"\n  }\n}");
  EXPECT_EQ(read_file(tmp / "secrets.json.bad"), GetParam().content);
}

// The rows cover a top-level list, cut-off JSON, number and null secrets, a service mapped
// straight to a string, text after the object, and the byte-order-mark row named bom.
INSTANTIATE_TEST_SUITE_P(Content, SecretDamaged,
                         ::testing::Values(DamagedCase{"list", "[]"},
                                           DamagedCase{"broken", "{\"svc\": "},
                                           DamagedCase{"number_secret", R"({"svc": {"k": 5}})"},
                                           DamagedCase{"null_secret", R"({"svc": {"k": null}})"},
                                           DamagedCase{"flat", R"({"svc": "v"})"},
                                           DamagedCase{"trailing", R"({"svc": {}} x)"},
                                           DamagedCase{"bom", "\xef\xbb\xbf{}"}),
                         [](const auto& row) { return std::string(row.param.name); });

// Even a remove, which has nothing left to write, moves damaged content aside and leaves no
// secrets.json.
TEST(SecretDamagedRemove, RemovingTheLastKeyKeepsDamagedFileAside) {
  TempDir tmp;
  write_file(tmp / "secrets.json", "not json");
  FileSecretStore store(tmp / "secrets.json");
  ASSERT_TRUE(store.remove("svc", "k"));
  EXPECT_FALSE(file_exists(tmp / "secrets.json"));
  EXPECT_EQ(read_file(tmp / "secrets.json.bad"), "not json");
}

// Content of only white space counts as an empty store, not as damage, so no .bad file appears.
// The flag starts true so the test sees read_all clear it.
TEST_F(SecretStoreTest, BlankFileIsEmptyNotDamaged) {
  write_file(path, "\n \t\r\n\f");
  EXPECT_EQ(get("svc", "k"), std::nullopt);
  bool damaged = true;
  ASSERT_TRUE(store.read_all(&damaged));
  EXPECT_FALSE(damaged);
  ASSERT_TRUE(store.set("svc", "k", "v"));
  EXPECT_FALSE(file_exists(tmp / "data/secrets.json.bad"));
}

// A file without read permission makes every operation fail. Root reads any file, so under root
// the check runs in a child that has dropped to an unprivileged user.
TEST(SecretStore, UnreadableFileFailsEveryOperation) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0777);
  int rc = testing::run_in_child([&] {
    // Each nonzero exit code names the step that failed, and 10 means dropping privileges failed;
    // the parent expects 0.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    const fs::path path = tmp / "data/secrets.json";
    FileSecretStore store(path);
    if (!store.set("svc", "k", "v")) return 1;
    ::chmod(path.c_str(), 0);
    auto g = store.get("svc", "k");
    if (g || g.error() != credential_store_error()) return 2;
    if (store.set("svc", "k2", "v")) return 3;
    if (store.remove("svc", "k")) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(SecretStoreTest, ReadFailuresAreCredentialStore) {
  // A folder in the file's place, and bytes that are not UTF-8, fail rather than read as empty.
  fs::create_directories(path);
  auto g = store.get("svc", "k");
  ASSERT_FALSE(g);
  // Both the code and the user-facing message are fixed, so the wording is checked word for word.
  EXPECT_EQ(g.error().code(), "credential_store");
  EXPECT_EQ(g.error().message(),
            "ZovodeVado could not save your sign-in on this computer. Check that its data folder "
            "can be written, then try again.");
  fs::remove(path);
  write_file(path, "{\"svc\": {\"k\": \"\xff\"}}");
  EXPECT_FALSE(store.get("svc", "k"));
  EXPECT_FALSE(store.set("svc", "k", "v"));
  // The failed set must leave the non-UTF-8 file exactly as it was.
  EXPECT_EQ(read_file(path), "{\"svc\": {\"k\": \"\xff\"}}");
}

TEST_F(SecretStoreTest, WriteFailureLeavesFileAndReportsCredentialStore) {
  ASSERT_TRUE(store.set("svc", "k", "v"));
  const std::string before = read_file(path);
  fs::create_directory(tmp / "data/secrets.json.tmp");  // the temporary file cannot be made
  auto st = store.set("svc", "k", "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "credential_store");
  // The original file is untouched when its replacement cannot be written.
  EXPECT_EQ(read_file(path), before);
}

// A bare relative file name with no folder part makes set fail with the credential_store code.
TEST(SecretStore, RelativeFileWithoutFolderFails) {
  FileSecretStore store("secrets.json");
  auto st = store.set("svc", "k", "v");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "credential_store");
}

// Handles on one file share one lock: concurrent sets through different handles all land.
TEST(SecretStore, HandlesOnOneFileShareTheirLock) {
  TempDir tmp;
  const fs::path path = tmp / "secrets.json";
  std::vector<std::thread> threads;
  // Four threads each open their own handle and write ten distinct keys, 4 × 10 = 40; a lost
  // update would leave fewer.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      FileSecretStore own(path);
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(own.set("svc", "k" + std::to_string(t) + "-" + std::to_string(i), "v"));
      }
    });
  }
  for (auto& th : threads)
    th.join();
  // The check handle spells the path with an extra "." component, yet its lock must be the same
  // object as the lock of a handle made from the plain path.
  FileSecretStore check(tmp / "." / "secrets.json");
  auto all = check.read_all();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["svc"].size(), 40u);
  EXPECT_EQ(&check.lock(), &FileSecretStore(path).lock());
}

TEST(SecretStore, SharedFileUsesUniqueTemporaryNames) {
  TempDir tmp;
  // The second constructor argument selects the shared mode, in which temporary names are unique.
  FileSecretStore store(tmp / "secrets.json", true);
  // A fixed temporary name that a second process might be writing is never touched.
  write_file(tmp / "secrets.json.tmp", "other writer");
  ASSERT_TRUE(store.set("svc", "k", "v"));
  EXPECT_EQ(read_file(tmp / "secrets.json.tmp"), "other writer");
  EXPECT_EQ(file_mode(tmp / "secrets.json"), 0600u);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    files += e.is_regular_file() ? 1 : 0;
  // Only the untouched fixed-name file and the new secrets.json remain, so no unique temporary
  // file was left behind.
  EXPECT_EQ(files, 2u);
}

TEST(SecretStore, OpenUsesTheDataFolder) {
  TempDir tmp;
  int rc = testing::run_in_child([&] {
    ::setenv("ZOVODEVADO_DATA_DIR", tmp.path().c_str(), 1);
    // open_secret_store must place secrets.json directly in the data folder.
    auto store = open_secret_store();
    if (!store->set("svc", "k", "v")) return 1;
    return file_exists(tmp / "secrets.json") ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace zovodevado::base
