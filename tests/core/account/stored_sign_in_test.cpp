/*
 * Exercises how AccountClient keeps a sign-in and a device key in a secret store. It checks the
 * exact stored text, and that unreadable text loads as no sign-in. It checks the session
 * generation counter, which moves when the account and device identity changes, on clear and on a
 * failed save, and that snapshots are judged against it. The device key tests cover strict text
 * decoding, making the key once, and replacing a bad stored value. They also cover the lock file
 * that makes two processes agree on one key. The fixture supplies the fake store, the data folder,
 * the clock and the runtime.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/account/account_client.h"
#include "core/account/account_errors.h"
#include "core/account/device_key.h"
#include "core/platform/ids.h"
#include "tests/core/account/account_test_util.h"

namespace zovodevado::account {
namespace {

using namespace std::chrono_literals;

// Helpers that read and write the raw text under the client's own service name, bypassing the
// client's parsing, so tests can plant bad values and inspect exactly what was written.
class StoredSignIn : public test::AccountFixture {
 protected:
  // ASSERT_TRUE ends the test on a failed write, so the test cannot go on against whatever text
  // was there before.
  void put_raw(const AccountClient& c, std::string_view key, std::string_view text) {
    ASSERT_TRUE(store_->set(c.service_name(), key, text));
  }
  // The store answers with two layers: the outer one says whether the read worked, the inner one
  // whether an entry exists. A failed read is recorded as a test failure and then returns nullopt,
  // the same as a missing entry.
  std::optional<std::string> raw(const AccountClient& c, std::string_view key) {
    auto got = store_->get(c.service_name(), key);
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
};

TEST_F(StoredSignIn, SavesTheExactStoredForm) {
  AccountClient client = make_client();
  const Credentials c = sign_in(client, 1h);
  // Compares the saved text byte for byte with stored_form, so any change to the serialized format
  // shows up here.
  EXPECT_EQ(raw(client, "credentials"), stored_form(c));
  EXPECT_EQ(stored(client), c);
  // Stored under the client's own service name only.
  auto other = store_->get(kProductionServiceName, "credentials");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

// Both texts are rejected: the first is not JSON, and the second is well-formed JSON the client
// still does not accept. Loading leaves the text untouched, and the snapshot has no identity.
TEST_F(StoredSignIn, UnreadableTextLoadsAsNoneAndStays) {
  AccountClient client = make_client();
  for (
      const char* text :
      {"not json",
       R"({"refreshToken":"r","accessToken":"a","accessExpiresAt":"2030-01-01T00:00:00Z","accountId":"x","email":"e","deviceId":"d"})"}) {
    put_raw(client, "credentials", text);
    EXPECT_EQ(stored(client), std::nullopt) << text;
    EXPECT_EQ(raw(client, "credentials"), text);
    EXPECT_EQ(client.session_snapshot().identity, std::nullopt);
  }
}

// The snapshot identity is built from account id and device id, here "acct-1|dev-1". Only a change
// in that identity, as seen against what was stored, moves the generation.
TEST_F(StoredSignIn, GenerationMovesOnlyWithTheIdentity) {
  AccountClient client = make_client();
  EXPECT_EQ(client.session_generation(), 0u);
  // The generation starts at 0, and the first save raises it to 1 because there was no earlier
  // identity to match.
  Credentials c = sign_in(client, 1h);  // nothing stored before: raised
  EXPECT_EQ(client.session_generation(), 1u);
  const SessionSnapshot before = client.session_snapshot();
  EXPECT_EQ(before.identity, "acct-1|dev-1");

  // New tokens and a new email keep the identity, so both the generation and the whole snapshot
  // stay equal to before.
  c.access_token = "access-1";
  c.refresh_token = "refresh-1";
  c.email = "other@example.com";
  ASSERT_TRUE(client.save_credentials(c));
  EXPECT_EQ(client.session_generation(), 1u);
  EXPECT_EQ(client.session_snapshot(), before);

  // A new device id is a new identity: the generation goes from 1 to 2.
  c.device_id = "dev-2";
  ASSERT_TRUE(client.save_credentials(c));
  EXPECT_EQ(client.session_generation(), 2u);
  EXPECT_NE(client.session_snapshot(), before);

  // An unreadable old sign-in also counts as a change.
  put_raw(client, "credentials", "{");
  ASSERT_TRUE(client.save_credentials(c));
  EXPECT_EQ(client.session_generation(), 3u);
}

// The generation goes from 0 to 1 even though the store refused the write. Snapshots taken before
// a failed save therefore stop matching as well.
TEST_F(StoredSignIn, FailedSaveStillRaisesTheGeneration) {
  AccountClient client = make_client();
  store_->fail_set = true;
  auto st = client.save_credentials(test::sample_credentials(clock_->utc_now()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "credential_store");
  EXPECT_EQ(client.session_generation(), 1u);
}

// Clearing removes both the sign-in and the device key and raises the generation. Saving the very
// same credentials afterwards gives an equal identity but a new generation, so the old snapshot
// stays stale.
TEST_F(StoredSignIn, ClearEndsEverySnapshotTakenBefore) {
  AccountClient client = make_client();
  const Credentials c = sign_in(client, 1h);
  ASSERT_TRUE(client.load_or_create_device_key());
  const SessionSnapshot before = client.session_snapshot();
  ASSERT_TRUE(client.clear_credentials());
  EXPECT_EQ(stored(client), std::nullopt);
  EXPECT_EQ(raw(client, "device-key"), std::nullopt);
  // Signing in again as the same account on the same device is still another session.
  ASSERT_TRUE(client.save_credentials(c));
  EXPECT_EQ(client.session_snapshot().identity, before.identity);
  EXPECT_NE(client.session_snapshot(), before);
}

// The first clear succeeds with no device key stored. In the second, removing "credentials" fails
// and the error is returned, yet the generation still rises by exactly one and the device key is
// still removed.
TEST_F(StoredSignIn, ClearWithoutKeyAndWithAFailingDelete) {
  AccountClient client = make_client();
  sign_in(client, 1h);
  EXPECT_TRUE(client.clear_credentials());  // no device key ever made

  sign_in(client, 1h);
  ASSERT_TRUE(client.load_or_create_device_key());
  const auto generation = client.session_generation();
  store_->fail_remove_key = "credentials";
  auto st = client.clear_credentials();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "credential_store");
  EXPECT_EQ(client.session_generation(), generation + 1);
  EXPECT_EQ(raw(client, "device-key"), std::nullopt);
}

// ensure_same_session passes the given error through while the snapshot is current. Once the
// generation has moved, it returns the signed-out error in its place.
TEST_F(StoredSignIn, EnsureSameSession) {
  AccountClient client = make_client();
  sign_in(client, 1h);
  const SessionSnapshot before = client.session_snapshot();
  EXPECT_EQ(client.ensure_same_session(before, network_error()), network_error());
  client.raise_session_generation();
  EXPECT_EQ(client.ensure_same_session(before, network_error()), signed_out_error());
}

// When the store cannot be read, the snapshot has no identity and load_credentials reports
// credential_store, not "signed out".
TEST_F(StoredSignIn, SnapshotOfAFailingStoreHasNoIdentity) {
  AccountClient client = make_client();
  sign_in(client, 1h);
  store_->fail_get = true;
  EXPECT_EQ(client.session_snapshot().identity, std::nullopt);
  auto loaded = client.load_credentials();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code(), "credential_store");
}

// ---- the device key ----------------------------------------------------------------------------

TEST(DeviceKeyText, DecodeRules) {
  // Filling bytes with i * 7 + 1 gives a known key. 32 bytes encode to 44 base64 characters: 10
  // full groups of 3 bytes plus 2 bytes, padded with one '='.
  DeviceKey key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string text = encode_device_key(key);
  ASSERT_EQ(text.size(), 44u);
  struct Case {
    std::string stored;
    bool decodes;
  };
  // The cases show the rule: outer white space is trimmed. What is left must be padded standard
  // base64 with no spare bits that decodes to exactly 32 bytes; anything else fails.
  const Case cases[] = {
      {text, true},
      {text + "\n", true},
      {" \t" + text + "\r\n", true},
      {text.substr(0, 43), false},                          // padding missing
      {text.substr(0, 43) + "A", false},                    // padding replaced
      {std::string(40, 'A') + "AA==", false},               // 31 bytes
      {std::string(43, 'A') + "=" + "AAAA", false},         // 35 bytes
      {text.substr(0, 10) + "*" + text.substr(11), false},  // outside the alphabet
      {text.substr(0, 10) + "-" + text.substr(11), false},  // URL-safe alphabet
      {text.substr(0, 42) + "B=", false},                   // bits left over
      {text.substr(0, 20) + " " + text.substr(20), false},  // white space inside
      {"", false},
  };
  for (const auto& c : cases) {
    const auto got = decode_device_key(c.stored);
    // The brackets make leading and trailing white space visible in a failure message.
    EXPECT_EQ(got.has_value(), c.decodes) << "[" << c.stored << "]";
    if (got) {
      EXPECT_EQ(*got, key);
    }
  }
}

// The first call makes a key and stores its text. The second call reads the same key back instead
// of making a new one. The lock file is only used for locking: mode 0600 and empty.
TEST_F(StoredSignIn, DeviceKeyIsMadeOnceAndKept) {
  AccountClient client = make_client();
  auto first = client.load_or_create_device_key();
  ASSERT_TRUE(first);
  const auto text = raw(client, "device-key");
  ASSERT_TRUE(text);
  EXPECT_EQ(decode_device_key(*text), *first);
  auto second = client.load_or_create_device_key();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // The lock file: private, never written.
  const auto lock = dir_ / "device-key.lock";
  EXPECT_EQ(testing::file_mode(lock), 0600u);
  EXPECT_EQ(testing::read_file(lock), "");
}

// A value of the wrong length and one outside the alphabet both lead to a new key, whose text
// overwrites the bad value.
TEST_F(StoredSignIn, MalformedKeyIsReplacedAndStored) {
  AccountClient client = make_client();
  for (const std::string& bad : {std::string(40, 'A') + "AA==", std::string("no*base64")}) {
    put_raw(client, "device-key", bad);
    auto key = client.load_or_create_device_key();
    ASSERT_TRUE(key);
    const auto now_stored = raw(client, "device-key");
    ASSERT_TRUE(now_stored);
    EXPECT_NE(*now_stored, bad);
    EXPECT_EQ(decode_device_key(*now_stored), *key);
  }
}

// When the key cannot be stored, the call fails with credential_store instead of returning a key
// that was never kept, and nothing is left in the store.
TEST_F(StoredSignIn, KeyThatCannotBeStoredIsForgotten) {
  AccountClient client = make_client();
  store_->fail_set = true;
  auto key = client.load_or_create_device_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().code(), "credential_store");
  store_->fail_set = false;
  EXPECT_EQ(raw(client, "device-key"), std::nullopt);
}

// flock locks belong to an open file description, so a second open() in the same process competes
// for the lock like another process would. Once unlock() runs, the same non-blocking attempt
// succeeds.
TEST_F(StoredSignIn, LockFileIsCloseOnExecAndExclusive) {
  auto held = lock_device_key_file(dir_.path());
  ASSERT_TRUE(held.held());
  // Another open file description cannot take the lock while it is held.
  const int other = ::open((dir_ / "device-key.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  held.unlock();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  // Every descriptor the lock opens is close-on-exec.
  bool all_cloexec = true;
  {
    auto again = lock_device_key_file(dir_.path());
    // Every descriptor from 3 up is resolved through /proc/self/fd, and any that points at the
    // lock file must carry FD_CLOEXEC, so a program started by exec never inherits the lock.
    for (int fd = 3; fd < 1024; ++fd) {
      char link[64];
      char target[512];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      // readlink does not add a terminator, hence the one byte kept free and the explicit '\0'.
      const ssize_t n = ::readlink(link, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::string(target).ends_with("device-key.lock")) {
        all_cloexec = all_cloexec && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
      }
    }
  }
  EXPECT_TRUE(all_cloexec);
}

// Missing parent folders are created with mode 0700. If the data folder is a regular file, no lock
// is taken, but the client can still make a key.
TEST_F(StoredSignIn, MissingFolderIsMadeAndAnUnusableOneIsSkipped) {
  const auto nested = dir_ / "a" / "b";
  auto lock = lock_device_key_file(nested);
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(testing::file_mode(nested), 0700u);
  lock.unlock();
  // A data "folder" that is a file: no lock, and the key is still made.
  testing::write_file(dir_ / "plain", "x");
  EXPECT_FALSE(lock_device_key_file(dir_ / "plain").held());
  AccountClientOptions options;
  options.data_dir = dir_ / "plain";
  auto client = AccountClient::create(runtime_, store_, fake_.base_url(), options);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->load_or_create_device_key());
}

// Two processes that share a data folder and a secret store, asking for the key at the same
// moment with none stored, end with the same key.
TEST_F(StoredSignIn, TwoProcessesEndWithTheSameKey) {
  // Each round deletes the stored key first, so both children race to create it.
  const auto secrets_path = dir_ / "shared-secrets.json";
  const auto data = dir_.path();
  const std::string service = std::string(kProductionServiceName) + ".test";
  for (int round = 0; round < 5; ++round) {
    {
      base::FileSecretStore cleanup(secrets_path, true);
      ASSERT_TRUE(cleanup.remove(service, "device-key"));
    }
    // The pipe is a start gate: each child blocks in read() until every write end is closed and
    // read() returns end of file.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t kids[2];
    for (int i = 0; i < 2; ++i) {
      kids[i] = ::fork();
      ASSERT_GE(kids[i], 0);
      if (kids[i] == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // both start together once the parent closes the pipe
        platform::Runtime rt(platform::Runtime::Options{1, 1});
        AccountClientOptions options;
        options.data_dir = data;
        // Each child opens its own store on the shared file, so the only coordination is through
        // the file and the lock.
        auto store = std::make_shared<base::FileSecretStore>(secrets_path, true);
        auto client = AccountClient::create(rt, store, std::string("http://127.0.0.1:9"), options);
        // Distinct exit codes tell a failed create (2) apart from a failed key load (3). _exit
        // skips the exit handlers the child inherited from the test process.
        if (!client) ::_exit(2);
        auto key = client->load_or_create_device_key();
        if (!key) ::_exit(3);
        // Each child writes its key to its own file so the parent can compare the two results.
        testing::write_file(data / ("kid-" + std::to_string(i)), encode_device_key(*key));
        ::_exit(0);
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t kid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(kid, &status, 0), kid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const std::string first = testing::read_file(data / "kid-0");
    const std::string second = testing::read_file(data / "kid-1");
    // Both children must have written a full 44-character key, and the two must match each other
    // and the stored text.
    ASSERT_EQ(first.size(), 44u);
    EXPECT_EQ(first, second) << "round " << round;
    base::FileSecretStore check(secrets_path, true);
    auto stored_text = check.get(service, "device-key");
    // The outer check is that the read worked, the inner one that an entry exists.
    ASSERT_TRUE(stored_text && *stored_text);
    EXPECT_EQ(**stored_text, first);
  }
}

TEST_F(StoredSignIn, SignedInDeviceKey) {
  AccountClient client = make_client();
  // run_on yields an empty optional on timeout, with the client's result inside it.
  auto signed_out = test::run_on(runtime_, client.signed_in_device_key(client.session_snapshot()));
  ASSERT_TRUE(signed_out);
  ASSERT_FALSE(*signed_out);
  EXPECT_EQ(signed_out->error(), signed_out_error());
  // While signed out, no key is created as a side effect.
  EXPECT_EQ(raw(client, "device-key"), std::nullopt);  // no key made while signed out

  const Credentials c = sign_in(client, 1h);
  const SessionSnapshot snap = client.session_snapshot();
  // With a current snapshot, the call returns the stored credentials and the key, and the key has
  // been stored.
  auto got = test::run_on(runtime_, client.signed_in_device_key(snap));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->credentials, c);
  EXPECT_EQ(decode_device_key(raw(client, "device-key").value_or("")), (*got)->device_key);

  // Once the generation moves, the same snapshot is answered with the signed-out error.
  client.raise_session_generation();
  auto stale = test::run_on(runtime_, client.signed_in_device_key(snap));
  ASSERT_TRUE(stale);
  ASSERT_FALSE(*stale);
  EXPECT_EQ(stale->error(), signed_out_error());
}

}  // namespace
}  // namespace zovodevado::account
