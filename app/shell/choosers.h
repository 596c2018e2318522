#pragma once
// The two blocking native choosers that commands use to let the user pick a folder or files, behind
// an interface so tests can script the answers.
//
// Threads: callers are commands running on the runtime's blocking pool; the choosers block the
// calling thread until the user answers. GtkChoosers shows the desktop's native chooser on the
// main thread and hands the answer back; close() (called when the window goes away) answers every
// open and later request with none, so no caller waits past the end of the window. Calling a
// GtkChoosers method on the main thread itself would deadlock, so there it answers none at once.
//
// Errors: none. A cancelled chooser answers none, which callers treat as nothing chosen.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zovodevado::shell {

class FileChoosers {
 public:
  virtual ~FileChoosers() = default;
  // The chosen folder, or none when the user cancels.
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
  // The chosen files in the chooser's order (several may be chosen), or none when cancelled.
  virtual std::optional<std::vector<std::filesystem::path>> pick_files(
      const std::string& title) = 0;
};

// The desktop's native choosers (portal-backed where the desktop has one).
class GtkChoosers final : public FileChoosers {
 public:
  GtkChoosers();
  ~GtkChoosers() override;
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  std::optional<std::vector<std::filesystem::path>> pick_files(const std::string& title) override;
  // Any thread: cancels the open choosers and refuses later ones.
  void close();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Answers from a script, for tests: each call takes the next answer and records its title. With
// no answer left a call answers none (as a cancel). Safe on any thread.
class ScriptedChoosers final : public FileChoosers {
 public:
  using Answer = std::optional<std::vector<std::filesystem::path>>;
  void push(Answer answer);
  std::vector<std::string> titles() const;

  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  std::optional<std::vector<std::filesystem::path>> pick_files(const std::string& title) override;

 private:
  Answer next(const std::string& title);
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<std::string> titles_;
};

}  // namespace zovodevado::shell
