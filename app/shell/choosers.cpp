/*
 * Blocks a worker thread on a GTK native file chooser that runs on the main loop. run() posts
 * show_chooser to the default main context with a Job holding the shared state and the caller's
 * Request, then waits on the condition variable. The dialog's response handler fills the Request,
 * and finish() wakes the waiter. close() sets the closed flag, which ends every wait and makes
 * later calls answer none, and then posts close_all to hide the dialogs still open.
 * ScriptedChoosers instead replays a queue of answers.
 */
#include "app/shell/choosers.h"

#include <gtk/gtk.h>

#include <utility>

namespace zovodevado::shell {

// One request waits here for its answer: the GTK side fills `answer` and sets `done`.
struct Request {
  bool folder = false;
  std::string title;
  std::optional<std::vector<std::filesystem::path>> answer;
  bool done = false;
};

// The callbacks' copies keep this alive after GtkChoosers is gone. The mutex guards `closed` and
// each Request's answer and done.
struct GtkChoosers::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  // The open native dialogs, main thread only.
  std::vector<GtkFileChooserNative*> open;
};

namespace {

struct Job {
  std::shared_ptr<GtkChoosers::Shared> shared;
  std::shared_ptr<Request> request;
};

// The done check makes a second answer to one Request do nothing. notify_all wakes every caller,
// and each one rechecks its own Request.
void finish(GtkChoosers::Shared& shared, Request& request,
            std::optional<std::vector<std::filesystem::path>> answer) {
  std::lock_guard lock(shared.mutex);
  if (request.done) return;
  request.answer = std::move(answer);
  request.done = true;
  shared.changed.notify_all();
}

// Runs on the main thread. Only an accept with at least one filename is an answer; a cancel or an
// empty selection answers none.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
  auto* job = static_cast<Job*>(data);
  std::optional<std::vector<std::filesystem::path>> answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::filesystem::path> chosen;
    // GTK allocates the list and each string, and both are freed here.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it != nullptr; it = it->next) {
      auto* name = static_cast<char*>(it->data);
      try {
        chosen.emplace_back(name);
      } catch (...) {
        // Out of memory for one path: the rest still go back.
      }
      g_free(name);
    }
    g_slist_free(files);
    if (!chosen.empty()) answer = std::move(chosen);
  }
  auto& open = job->shared->open;
  // Removed before finishing, so close_all no longer sees a dialog that has already answered.
  std::erase(open, GTK_FILE_CHOOSER_NATIVE(dialog));
  finish(*job->shared, *job->request, std::move(answer));
  // This comes last because dropping the dialog can release the signal closure, and with it this
  // Job, through free_job.
  g_object_unref(dialog);
}

void free_job(gpointer data, GClosure*) noexcept {
  delete static_cast<Job*>(data);
}

// Runs on the main thread. If close() came first, the Request is marked done with no answer, so
// the waiter gets none.
gboolean show_chooser(gpointer data) noexcept {
  auto* job = static_cast<Job*>(data);
  {
    std::lock_guard lock(job->shared->mutex);
    if (job->shared->closed) {
      job->request->done = true;
      job->shared->changed.notify_all();
      return G_SOURCE_REMOVE;
    }
  }
  const GtkFileChooserAction action =
      job->request->folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(job->request->title.c_str(), nullptr, action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog),
                                       job->request->folder ? FALSE : TRUE);
  // Recorded so close_all can hide it; on_response drops the reference taken by _new.
  job->shared->open.push_back(dialog);
  // The handler gets its own Job copy, because delete_job frees the one passed here after this
  // callback.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                        new Job{job->shared, job->request}, &free_job, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) noexcept {
  delete static_cast<Job*>(data);
}

// The callers waiting in run() were already released when close() set `closed`; this only hides
// the dialogs, going through a copy of the list.
gboolean close_all(gpointer data) noexcept {
  auto* shared = static_cast<std::shared_ptr<GtkChoosers::Shared>*>(data);
  // Hiding a native dialog does not emit a response, so the waiting callers are answered here.
  auto open = (*shared)->open;
  for (GtkFileChooserNative* d : open)
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
  return G_SOURCE_REMOVE;
}

void delete_shared(gpointer data) noexcept {
  delete static_cast<std::shared_ptr<GtkChoosers::Shared>*>(data);
}

// On the main thread the chooser could never show while this call waits, so it answers none at
// once. A call arriving after close() also gets none without posting anything.
std::optional<std::vector<std::filesystem::path>> run(
    const std::shared_ptr<GtkChoosers::Shared>& shared, bool folder, const std::string& title) {
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  auto request = std::make_shared<Request>();
  request->folder = folder;
  request->title = title;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->closed) return std::nullopt;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &show_chooser, new Job{shared, request},
                             &delete_job);
  std::unique_lock lock(shared->mutex);
  // A person answers; the wait ends with the answer or when the window goes away (close()).
  shared->changed.wait(lock, [&] { return request->done || shared->closed; });
  // closed without done means the window went away before an answer came.
  if (!request->done) return std::nullopt;
  return std::move(request->answer);
}

}  // namespace

GtkChoosers::GtkChoosers() : shared_(std::make_shared<Shared>()) {}

// Closing here means no worker keeps waiting on a chooser whose owner is gone.
GtkChoosers::~GtkChoosers() {
  close();
}

// Folder mode allows one selection, so the first path is the folder; an empty list counts as a
// cancel.
std::optional<std::filesystem::path> GtkChoosers::pick_folder(const std::string& title) {
  auto chosen = run(shared_, true, title);
  if (!chosen || chosen->empty()) return std::nullopt;
  return std::move(chosen->front());
}

std::optional<std::vector<std::filesystem::path>> GtkChoosers::pick_files(
    const std::string& title) {
  return run(shared_, false, title);
}

// A second call returns at the flag. The heap copy of shared_ keeps Shared alive until close_all
// has run, and delete_shared then frees it.
void GtkChoosers::close() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->changed.notify_all();
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &close_all,
                             new std::shared_ptr<Shared>(shared_), &delete_shared);
}

void ScriptedChoosers::push(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<std::string> ScriptedChoosers::titles() const {
  std::lock_guard lock(mutex_);
  return titles_;
}

// The title is recorded even when no answer is left, so tests see every chooser asked for. Answers
// come out first in, first out.
ScriptedChoosers::Answer ScriptedChoosers::next(const std::string& title) {
  std::lock_guard lock(mutex_);
  titles_.push_back(title);
  if (answers_.empty()) return std::nullopt;
  Answer a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

// A pushed empty list answers none here.
std::optional<std::filesystem::path> ScriptedChoosers::pick_folder(const std::string& title) {
  auto a = next(title);
  if (!a || a->empty()) return std::nullopt;
  return a->front();
}

std::optional<std::vector<std::filesystem::path>> ScriptedChoosers::pick_files(
    const std::string& title) {
  return next(title);
}

}  // namespace zovodevado::shell
