/*
 * Manages the files waiting in the chat library for the next message. Both commands, pick and
 * dropped, funnel into attach_library_files. That function decides whether pictures may be added,
 * then reads the files on the blocking pool. take_library_files, put_back_library_files and
 * prepare_library_attachments work on the list under its lock, or on files already taken, using
 * the list's generation to spot a clear that happened in between.
 */
#include "app/velka_attach.h"

// GCC 12 reports the coroutine frames' own operator delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "app/shell/choosers.h"
#include "app/shell/dispatcher.h"
#include "app/shell/replies.h"
#include "core/attach/photos.h"
#include "core/chat/chat_text.h"
#include "core/chat/prompt_files.h"

namespace zovodevado::app {

namespace fs = std::filesystem;

// This is the cap that prepare_library_attachments applies to each text after trimming.
inline constexpr std::size_t MAX_ATTACHMENT_TEXT_CHARS = 12'000;

PublicError velka_attach_error(const char* message) {
  return PublicError("velka_attach", message);
}

// The pair answered by take_attachments carries the generation first and the entries second. Any
// failure is reported as FILES_GONE.
Result<TakenFiles> take_library_files(VelkaAttach& attach, const std::vector<std::string>& ids) {
  std::lock_guard lock(attach.lock);
  auto taken = attach.list.take_attachments(ids);
  if (!taken) return unexpected(velka_attach_error(FILES_GONE));
  return TakenFiles{std::move(taken->second), taken->first};
}

void put_back_library_files(VelkaAttach& attach, TakenFiles taken) {
  std::lock_guard lock(attach.lock);
  // A changed generation means the list was cleared after the take, so the entries are dropped
  // rather than revived.
  if (attach.list.generation() != taken.generation) return;
  attach.list.add_unique_id(std::move(taken.entries));
}

void remove_attachment_photos(const fs::path& photos_dir,
                              const std::vector<chat::MessageAttachment>& attachments) {
  for (const auto& a : attachments) {
    if (a.photo) attach::remove_photo(photos_dir, *a.photo);
  }
}

// Example: for [text, photo A saved, photo B fails to decode], fail deletes A's stored file and
// answers PHOTO_NOT_PREPARED. A picture arriving when photos are not visible fails in the same
// way, with PHOTOS_NOT_SEEN.
Result<std::vector<chat::MessageAttachment>> prepare_library_attachments(
    const std::vector<attach::PendingAttachment>& files, bool photos_visible,
    const fs::path& photos_dir) {
  std::vector<chat::MessageAttachment> out;
  out.reserve(files.size());
  auto fail = [&](const char* message) {
    // No photo file is left behind without a message.
    remove_attachment_photos(photos_dir, out);
    return unexpected(velka_attach_error(message));
  };
  for (const auto& entry : files) {
    const attach::AttachedFile& file = entry.file;
    if (file.kind == attach::AttachedFileKind::Picture) {
      if (!photos_visible) return fail(PHOTOS_NOT_SEEN);
      std::optional<std::string> jpeg = attach::decode_photo(file.data);
      if (!jpeg) return fail(PHOTO_NOT_PREPARED);
      auto saved = attach::save_photo(photos_dir, *jpeg);
      if (!saved) return fail(PHOTO_NOT_PREPARED);
      // A photo attachment carries an empty text and the stored photo's name; a text attachment
      // carries no photo.
      out.push_back(chat::MessageAttachment{file.name, std::string(), std::move(*saved)});
    } else {
      std::string text = chat::cut_middle(chat::trim_white(file.data), MAX_ATTACHMENT_TEXT_CHARS);
      out.push_back(chat::MessageAttachment{file.name, std::move(text), std::nullopt});
    }
  }
  return out;
}

// Any server outcome other than NoServerChosen answers false. A missing hook counts as no server
// chosen. The runtime slot is read under the read lock.
platform::Task<bool> photos_visible_for_adding(const ChatContext& ctx, AppState& state) {
  ServerOutcome server = NoServerChosen{};
  if (ctx.neighbours.chat_server_target) {
    server = co_await ctx.neighbours.chat_server_target(state);
  }
  if (!std::holds_alternative<NoServerChosen>(server)) co_return false;
  platform::AsyncRwLock::ReadGuard slot = co_await state.local_runtime_lock.read();
  co_return state.local_runtime.has_value() && state.local_runtime->has_projector();
}

// The picture decision is made before the blocking job starts. The job holds the library by shared
// pointer and turns a thrown exception into ADDING_STOPPED.
platform::Task<Result<attach::AttachOutcome>> attach_library_files(
    const ChatContext& ctx, std::vector<std::string> paths) {
  std::shared_ptr<AppState> state = ctx.state();
  std::shared_ptr<VelkaAttach> library = ctx.attach ? ctx.attach() : nullptr;
  if (!state || !library || ctx.handle == nullptr) co_return unexpected(shell::internal_error());
  const bool pictures = co_await photos_visible_for_adding(ctx, *state);
  attach::FileReader reader = ctx.read_file;
  auto job = [library, paths = std::move(paths), pictures,
              reader]() -> std::optional<attach::AttachOutcome> {
    try {
      return attach::add_attachments(*library, paths, pictures, reader);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<attach::AttachOutcome> outcome =
      co_await ctx.handle->runtime().run_blocking(std::move(job));
  if (!outcome) co_return unexpected(velka_attach_error(ADDING_STOPPED));
  co_return std::move(*outcome);
}

namespace {

// The outer optional is empty only when the chooser threw. An empty inner value, from no chooser
// set or from the chooser answering none, goes on with no paths. handle is not checked here
// because the command handler checks it before spawning.
platform::Task<void> pick_files(std::shared_ptr<const ChatContext> ctx, std::string title,
                                shell::Completion done) {
  shell::FileChoosers* choosers = ctx->choosers;
  auto job = [choosers, title = std::move(title)]()
      -> std::optional<std::optional<std::vector<fs::path>>> {
    try {
      if (choosers == nullptr) return std::optional<std::vector<fs::path>>{};
      return choosers->pick_files(title);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto picked = co_await ctx->handle->runtime().run_blocking(std::move(job));
  if (!picked) {
    done.fail(velka_attach_error(CHOOSER_CLOSED));
    co_return;
  }
  std::vector<std::string> paths;
  if (*picked) {
    for (const auto& p : **picked) paths.push_back(p.string());
  }
  auto outcome = co_await attach_library_files(*ctx, std::move(paths));
  if (!outcome) {
    done.fail(outcome.error());
    co_return;
  }
  done(shell::reply_record(*outcome));
}

platform::Task<void> add_dropped(std::shared_ptr<const ChatContext> ctx, shell::Completion done) {
  std::shared_ptr<AppState> state = ctx->state();
  if (!state) {
    done.fail(shell::internal_error());
    co_return;
  }
  // The paths taken from the agent state are handed to the same reading path as picked files.
  std::vector<std::string> paths = state->agent_state.take_dropped_files();
  auto outcome = co_await attach_library_files(*ctx, std::move(paths));
  if (!outcome) {
    done.fail(outcome.error());
    co_return;
  }
  done(shell::reply_record(*outcome));
}

}  // namespace

bool register_library_commands(shell::Dispatcher& d, std::shared_ptr<const ChatContext> ctx) {
  bool ok = true;
  // The runtime is reached through handle, so a missing handle fails before anything is spawned.
  // Argument 0 becomes the chooser's title.
  ok &= d.on_async("velka_attach_pick", [ctx](shell::Args&& a, shell::Completion done) {
    if (ctx->handle == nullptr) {
      done.fail(shell::internal_error());
      return;
    }
    ctx->handle->runtime().spawn("velka_attach_pick",
                                 pick_files(ctx, a.take_text(0), std::move(done)));
  });
  ok &= d.on_async("velka_attach_dropped", [ctx](shell::Args&&, shell::Completion done) {
    if (ctx->handle == nullptr) {
      done.fail(shell::internal_error());
      return;
    }
    ctx->handle->runtime().spawn("velka_attach_dropped", add_dropped(ctx, std::move(done)));
  });
  return ok;
}

}  // namespace zovodevado::app
