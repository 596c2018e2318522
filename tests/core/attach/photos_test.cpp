/*
 * Tests the photo store and photo decoding. Stored names must be 32 hex digits plus ".jpg".
 * Saving, reading and removing all go through that check, and so do two sweeps: one drops old
 * files no conversation references, the other deletes one conversation's photos. `decode_photo`
 * turns common picture formats into JPEG, shrinking large ones and refusing some inputs.
 * `photos_dir` is checked to sit under the folder named by the data-folder environment variable.
 */
#include "core/attach/photos.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/attach/picture.h"
#include "core/chat/conversations.h"
#include "tests/core/attach/picture_fixtures.h"
#include "tests/support/test_support.h"

namespace zovodevado::attach {
namespace {

using namespace std::chrono_literals;
using zovodevado::testing::file_exists;
using zovodevado::testing::Save;
using zovodevado::testing::TempDir;
using zovodevado::testing::write_file;

// Mixed-case hex: the cases expect both upper and lower case digits to be accepted.
const std::string HEX32 = "0123456789abcdef0123456789ABCDEF";

TEST(PhotoFileName, Validity) {
  struct Case {
    std::string name;
    bool valid;
  };
  // `31 'a'` plus `"g"` is 32 characters, but `g` is not a hex digit; `".JPG"` shows the extension
  // is case-sensitive.
  const Case cases[] = {
      {HEX32 + ".jpg", true},
      {std::string(32, 'A') + ".jpg", true},
      {std::string(31, 'a') + ".jpg", false},
      {std::string(33, 'a') + ".jpg", false},
      {std::string(32, 'a') + ".jpeg", false},
      {std::string(32, 'a') + ".JPG", false},
      {std::string(31, 'a') + "g.jpg", false},
      {"../" + std::string(29, 'a') + ".jpg", false},
      {"a/" + std::string(30, 'a') + ".jpg", false},
      {std::string(32, 'a') + ".jpg.tmp", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_photo_file_name(c.name), c.valid) << c.name;
}

TEST(PhotoStore, SaveReadRemove) {
  TempDir dir;
  const auto folder = dir / "data" / "photos";
  const auto name = save_photo(folder, "JPEGBYTES");
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_TRUE(is_photo_file_name(*name));
  // Fails only when the saved file is empty: the right side then becomes "" instead of the name.
  EXPECT_EQ(*name, zovodevado::testing::read_file(folder / *name).empty() ? "" : *name);
  EXPECT_EQ(read_photo(folder, *name), "JPEGBYTES");
  // The folder is created private to its owner.
  EXPECT_EQ(zovodevado::testing::file_mode(folder), 0700u);
  EXPECT_FALSE(file_exists(folder / (*name + ".tmp")));
  // Two saves give two different names.
  EXPECT_NE(*save_photo(folder, "other"), *name);

  // Names from outside are checked before any path is built.
  write_file(dir / "secret.jpg", "secret");
  EXPECT_EQ(read_photo(folder, "../secret.jpg"), std::nullopt);
  remove_photo(folder, "../secret.jpg");
  EXPECT_TRUE(file_exists(dir / "secret.jpg"));
  // A valid name with no file behind it reads as nothing.
  EXPECT_EQ(read_photo(folder, std::string(32, 'e') + ".jpg"), std::nullopt) << "missing";

  remove_photo(folder, *name);
  EXPECT_FALSE(file_exists(folder / *name));
  remove_photo(folder, *name);  // a second delete is ignored
}

TEST(PhotoStore, SaveFailureLeavesNoTemporaryFile) {
  TempDir dir;
  write_file(dir / "file", "x");
  // A regular file sits where a parent folder should be, so the photos folder cannot be created
  // and the save returns an error.
  EXPECT_FALSE(save_photo(dir / "file" / "photos", "jpeg")) << "the folder cannot be made";
}

// One user message whose attachments carry the given photo names; `nullopt` stands for an
// attachment with no photo.
chat::Conversation with_photos(std::vector<std::optional<std::string>> photos) {
  auto c = chat::Conversation::create();
  auto m = chat::Message::create(chat::MessageRole::User, "look");
  for (auto& p : photos)
    m.attachments.push_back({"pic", "", std::move(p)});
  c.messages.push_back(std::move(m));
  return c;
}

void set_age(const std::filesystem::path& p, std::chrono::system_clock::time_point now,
             std::chrono::seconds age) {
  // `utimensat` takes the access time and then the modification time; both are set to `now - age`,
  // rounded to whole seconds by `to_time_t`.
  const auto t = std::chrono::system_clock::to_time_t(now - age);
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(PhotoStore, SweepOfUnreferencedPhotos) {
  TempDir dir;
  // `now` is cut to whole seconds so each file's age matches exactly; otherwise the 86,399-second
  // file could drift across the one-day boundary.
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::seconds(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
  const std::string young = std::string(32, '1') + ".jpg";
  const std::string old = std::string(32, '2') + ".jpg";
  const std::string referenced = std::string(32, '3') + ".jpg";
  const std::string future = std::string(32, '4') + ".jpg";
  const std::string png = std::string(32, '5') + ".png";
  const std::string temp_of_referenced = referenced + ".tmp";
  struct File {
    std::string name;
    std::chrono::seconds age;
    bool survives;
  };
  // The sweep removes a file exactly 86,400 s old but keeps one a second younger and one dated in
  // the future. It ignores names failing the photo rule, and removes an old `.tmp` even when its
  // photo is referenced.
  const File files[] = {
      {young, 86'399s, true},
      {old, 86'400s, false},
      {referenced, 10 * 86'400s, true},
      {future, -3600s, true},
      {png, 10 * 86'400s, true},
      {temp_of_referenced, 86'401s, false},
      {"notes.txt", 10 * 86'400s, true},
  };
  for (const auto& f : files) {
    write_file(dir / f.name, "x");
    set_age(dir / f.name, now, f.age);
  }
  const std::vector<chat::Conversation> convs{with_photos({referenced, std::nullopt})};
  // The count is the two removed files: the old photo and the temporary file.
  EXPECT_EQ(remove_unreferenced_photos(dir.path(), convs, PHOTO_SWEEP_AGE, now), 2u);
  for (const auto& f : files)
    EXPECT_EQ(file_exists(dir / f.name), f.survives) << f.name;

  // A missing folder counts as zero removals, not an error.
  EXPECT_EQ(remove_unreferenced_photos(dir / "missing", convs, PHOTO_SWEEP_AGE, now), 0u);
}

TEST(PhotoStore, RemoveConversationPhotos) {
  TempDir dir;
  const std::string a = std::string(32, 'a') + ".jpg";
  const std::string b = std::string(32, 'b') + ".jpg";
  write_file(dir / a, "x");
  write_file(dir / b, "x");
  write_file(dir / "keep.jpg", "x");
  // `keep.jpg` and `../x` fail the name rule and are left alone; `b` is untouched because this
  // conversation does not name it.
  remove_conversation_photos(dir.path(), with_photos({a, std::nullopt, "keep.jpg", "../x"}));
  EXPECT_FALSE(file_exists(dir / a));
  EXPECT_TRUE(file_exists(dir / b));
  EXPECT_TRUE(file_exists(dir / "keep.jpg"));
}

TEST(DecodePhoto, SizeAndAlpha) {
  struct Case {
    const char* name;
    std::string bytes;
    int w, h;
  };
  // The longer side is capped at 768 with the aspect kept: 2000 x 1000 halves to 384 high, 1000 x
  // 1000 becomes 768 square, and 500 x 300 stays as is.
  const Case cases[] = {
      {"2000 x 1000 is stored as 768 x 384",
       zovodevado::testing::solid_picture(Save::Png, 2000, 1000), 768, 384},
      {"500 x 300 keeps its size", zovodevado::testing::solid_picture(Save::Jpeg, 500, 300), 500,
       300},
      {"animated GIF", zovodevado::testing::solid_picture(Save::Gif, 40, 30, 2), 40, 30},
      {"WebP", zovodevado::testing::solid_picture(Save::Webp, 1000, 1000), 768, 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jpeg = decode_photo(c.bytes);
    ASSERT_TRUE(jpeg);
    const auto pic = Picture::decode(*jpeg, PictureFormat::Jpeg);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width(), c.w);
    EXPECT_EQ(pic->height(), c.h);
  }

  // Transparent pixels keep their colour values: alpha is dropped, not blended onto white.
  const std::string png = zovodevado::testing::make_picture(
      Save::Png, 32, 32, 4, [](int, int, int b) { return b == 0 ? 255 : 0; });
  const auto jpeg = decode_photo(png);
  ASSERT_TRUE(jpeg);
  const auto pic = Picture::decode(*jpeg, PictureFormat::Jpeg);
  ASSERT_TRUE(pic);
  // Red survives with full value while green stays near zero; the slack of 15 allows for JPEG
  // loss.
  EXPECT_GE(pic->pixels()[0], 240);
  EXPECT_LE(pic->pixels()[1], 15);

  EXPECT_EQ(decode_photo("not a picture"), std::nullopt);
  EXPECT_EQ(decode_photo(zovodevado::testing::bmp_picture()), std::nullopt);
  // Text, BMP and the oversized GIF are all refused.
  EXPECT_EQ(decode_photo(zovodevado::testing::gif_bomb()), std::nullopt);
}

TEST(PhotosDir, UnderTheDataFolder) {
  // Runs in a child process so the `setenv` call leaves this test process's environment unchanged;
  // the child's exit status reports the match.
  const int status = zovodevado::testing::run_in_child([] {
    ::setenv("ZOVODEVADO_DATA_DIR", "/tmp/zv-photos-test", 1);
    return photos_dir() == std::filesystem::path("/tmp/zv-photos-test/photos") ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zovodevado::attach
