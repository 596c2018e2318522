#pragma once
// The library files for the next chat message (VelkaAttach): the two commands that add files
// (velka_attach_pick through the file chooser, velka_attach_dropped from the last drop on the
// window), the reading task behind both, and the operations chat_send uses: take the files a
// message names, turn them into message attachments (photos go to the photo store), and put them
// back when the send does not go through.
//
// The list's generation grows at every clear; an add in progress and a put-back both compare it,
// so nothing taken or read before a clear comes back after it.
//
// Threads: the commands run as tasks on the shared runtime; the chooser and the reading of files
// run on the blocking pool. The list's lock is held only for in-memory list work.
// Errors: PublicError {"velka_attach", <one of the sentences below>}.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/chat_context.h"
#include "core/base/error.h"
#include "core/chat/conversations.h"

namespace zovodevado::shell {
class Dispatcher;
}

namespace zovodevado::app {

inline constexpr const char* CHOOSER_CLOSED = "The file chooser closed unexpectedly.";
inline constexpr const char* ADDING_STOPPED = "Adding the files stopped unexpectedly.";
inline constexpr const char* FILES_GONE = "Some files are no longer available. Add them again.";
inline constexpr const char* PHOTOS_NOT_SEEN =
    "This model can't look at photos. Remove the photo, or pick a model that can see.";
inline constexpr const char* PHOTO_NOT_PREPARED = "That photo could not be prepared. Try another.";

PublicError velka_attach_error(const char* message);

// All or nothing: the entries named by `ids` in that order with the list's generation; an id that
// is not listed fails with FILES_GONE and takes nothing. An id given twice yields its file once.
[[nodiscard]] Result<TakenFiles> take_library_files(VelkaAttach& attach,
                                                    const std::vector<std::string>& ids);
// Puts taken files back at the end (skipping ids listed again, no count limit), unless the list
// was cleared since they were taken.
void put_back_library_files(VelkaAttach& attach, TakenFiles taken);

// Message attachments from taken files, in order: a photo is decoded and saved in `photos_dir`,
// a text trimmed and cut to 12,000 characters. On the first failure every photo this call saved
// is deleted again.
[[nodiscard]] Result<std::vector<chat::MessageAttachment>> prepare_library_attachments(
    const std::vector<attach::PendingAttachment>& files, bool photos_visible,
    const std::filesystem::path& photos_dir);

// Deletes the stored photos the attachments name; failures ignored.
void remove_attachment_photos(const std::filesystem::path& photos_dir,
                              const std::vector<chat::MessageAttachment>& attachments);

// Whether an added picture can be seen: no model server chosen and an on-device runtime with its
// picture projector running.
platform::Task<bool> photos_visible_for_adding(const ChatContext& ctx, AppState& state);

// Reads `paths` into the library (on the blocking pool) and answers what was added and refused.
platform::Task<Result<attach::AttachOutcome>> attach_library_files(const ChatContext& ctx,
                                                                    std::vector<std::string> paths);

bool register_library_commands(shell::Dispatcher& dispatcher,
                               std::shared_ptr<const ChatContext> ctx);

}  // namespace zovodevado::app
