#pragma once
// The table behind "ask for a new code" throttling: one entry per e-mail address (kept only as a
// hash key) whose code request was let through, with the moment it was let through. The account
// client owns one, shared by all its copies behind a plain mutex; the e-mail sign-in fills it.
//
// Threads: not synchronised itself; always used under the client's limiter mutex, which is held
// only for a look-up or an update. Nothing here fails.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zovodevado::account {

struct ResendEntry {
  std::uint64_t sequence = 0;
  std::chrono::steady_clock::time_point recorded_at{};
};

struct ResendLimiter {
  std::map<std::string, ResendEntry, std::less<>> entries;
  std::uint64_t next_sequence = 0;
};

// The limiter with the plain mutex that guards it, shared by every copy of one client.
struct ResendLimiterCell {
  std::mutex mu;
  ResendLimiter limiter;
};

}  // namespace zovodevado::account
