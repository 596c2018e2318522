/*
 * Tests how dropped or picked files become attachments: content sniffing chooses the text, PDF or
 * picture path whatever the extension, each with its own size limit. Pictures are re-encoded to
 * JPEG within a side and byte budget, and get a thumbnail. PDFs are read through a helper process
 * with a deadline and a shared cap on concurrent helpers. Other tests cover the pending list, with
 * its entry limit, its generation counter that `clear` raises, and its id-based take and put-back,
 * and the building of agent prompt blocks. Shell scripts in temporary directories play the helper,
 * and `word` reduces each result to one word for comparison.
 */
#include "core/attach/attachments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/attach/picture.h"
#include "core/base/json/writer.h"
#include "core/base/text.h"
#include "core/platform/ids.h"
#include "tests/core/attach/pdf_maker.h"
#include "tests/core/attach/picture_fixtures.h"
#include "tests/support/test_support.h"

namespace zovodevado::attach {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zovodevado::testing::Save;
using zovodevado::testing::TempDir;
using zovodevado::testing::write_file;

// Collapses a result to a single word: the problem's own word, or "picture" or "text" by the
// attached kind, so table cases can compare plain strings.
std::string word(const AttachResult& r) {
  if (const auto* p = std::get_if<AttachmentProblem>(&r)) return std::string(problem_word(*p));
  return std::get<AttachedFile>(r).kind == AttachedFileKind::Picture ? "picture" : "text";
}

// `std::get` throws if the result is a problem, so callers check `word` first.
const AttachedFile& file_of(const AttachResult& r) {
  return std::get<AttachedFile>(r);
}

// Each call rewrites the same `helper.sh`, so a later case's script replaces the earlier one. Mode
// 0755 makes it runnable as the helper program.
std::filesystem::path helper_script(const TempDir& dir, const std::string& body) {
  const auto path = dir / "helper.sh";
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Points the helper at the `ZV_BINARY` program so the PDF test runs real extraction instead of a
// script.
ReadOptions real_helper() {
  ReadOptions o;
  o.helper.program = ZV_BINARY;
  return o;
}

// ---- reading files ----

TEST(SniffAndRead, SizeLimitsAndDispatch) {
  TempDir dir;
  // Without `slots`, these options impose no shared cap on concurrent helpers in this test.
  ReadOptions opts;
  // Stands in for the helper: swallows the PDF and answers a word.
  opts.helper.program = helper_script(dir, "cat >/dev/null; printf 'pdf text'");
  struct Case {
    const char* name;
    std::string content;
    bool pictures_allowed;
    std::string expected;
  };
  const std::string pdf_head = "%PDF-1.7\n";
  // The PDF header is 9 bytes, so adding `MAX_PDF_ATTACHMENT_BYTES - 9` spaces gives exactly the
  // limit and `- 8` gives one byte over. "%PDF" without the hyphen is not taken as a PDF, so it
  // falls under the text limit: 4 plus 5 MiB of spaces exceeds it. A picture with pictures off
  // becomes "photo", but a picture over 4 MiB is "too_large" first, so size is checked before that
  // choice.
  const Case cases[] = {
      {"text of exactly 4 MiB", std::string(MAX_ATTACHMENT_BYTES, 'a'), true, "text"},
      {"text one byte over", std::string(MAX_ATTACHMENT_BYTES + 1, 'a'), true, "too_large"},
      {"PDF of exactly 16 MiB", pdf_head + std::string(MAX_PDF_ATTACHMENT_BYTES - 9, ' '), true,
       "text"},
      {"PDF one byte over", pdf_head + std::string(MAX_PDF_ATTACHMENT_BYTES - 8, ' '), true,
       "too_large"},
      {"%PDF without the hyphen has the 4 MiB limit", "%PDF" + std::string(5 << 20, ' '), true,
       "too_large"},
      {"%PDF without the hyphen is text", "%PDF1.4 hello", true, "text"},
      {"empty text file", "", true, "text"},
      {"invalid UTF-8", "abc\xff", true, "unsupported"},
      {"NUL byte", std::string("ab\0cd", 5), true, "unsupported"},
      {"BMP goes to the text path", zovodevado::testing::bmp_picture(), true, "unsupported"},
      {"BMP is never photo", zovodevado::testing::bmp_picture(), false, "unsupported"},
      {"JPEG with pictures off", zovodevado::testing::solid_picture(Save::Jpeg, 8, 8), false,
       "photo"},
      {"text with pictures off", "plain words", false, "text"},
      {"picture over 4 MiB is too large before photo",
       "\x89PNG\r\n\x1a\n" + std::string(5 << 20, 0), false, "too_large"},
      {"damaged PNG", "\x89PNG\r\n\x1a\n garbage", true, "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "file.pdf";  // the extension never matters
    write_file(path, c.content);
    EXPECT_EQ(word(sniff_and_read_attachment(path, c.pictures_allowed, opts)), c.expected);
  }
}

// A directory, a missing path and a device file all count as unreadable, so only regular files are
// read.
TEST(SniffAndRead, PathsThatAreNotRegularFiles) {
  TempDir dir;
  write_file(dir / "real.txt", "content");
  std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
  EXPECT_EQ(word(sniff_and_read_attachment(dir.path(), true)), "unreadable");
  EXPECT_EQ(word(sniff_and_read_attachment(dir / "missing.txt", true)), "unreadable");
  EXPECT_EQ(word(sniff_and_read_attachment("/dev/null", true)), "unreadable");
  // A symlink to a regular file is followed, but the attachment takes the link's own name, not the
  // target's.
  const auto via_link = sniff_and_read_attachment(dir / "link.txt", true);
  ASSERT_EQ(word(via_link), "text");
  EXPECT_EQ(file_of(via_link).name, "link.txt");
  EXPECT_EQ(file_of(via_link).data, "content");
}

// A path ending in a separator or in ".." yields an empty name.
TEST(AttachmentDisplayName, FinalComponentAsUtf8) {
  EXPECT_EQ(attachment_display_name("/a/b/notes.txt"), "notes.txt");
  EXPECT_EQ(attachment_display_name("/a/b/"), "");
  EXPECT_EQ(attachment_display_name("/a/.."), "");
  // An invalid UTF-8 byte in the file name is replaced by the three-byte Unicode replacement
  // character instead of refusing the name.
  EXPECT_EQ(attachment_display_name("/a/caf\xe9.txt"), "caf\xef\xbf\xbd.txt");
}

// The budget counts characters, not bytes: `MAX_ATTACHMENT_CHARS` four-byte emoji are kept whole,
// and one more character triggers the cut.
TEST(TruncateAttachmentText, CharacterBudget) {
  const std::string astral = "\xf0\x9f\x98\x80";
  std::string exact;
  for (std::size_t i = 0; i < MAX_ATTACHMENT_CHARS; ++i)
    exact += astral;
  EXPECT_EQ(truncate_attachment_text(exact), exact) << "astral characters count as one each";
  const std::string longer = exact + "x";
  const std::string cut = truncate_attachment_text(longer);
  // Cutting keeps exactly the budget and appends the note on its own line.
  EXPECT_EQ(cut, exact + "\n[\u2026the rest of the file was left out]");
  // 39 bytes: the newline, two brackets, 33 ASCII characters and the three-byte ellipsis.
  EXPECT_EQ(CUT_NOTE.size(), 39u);
  EXPECT_EQ(truncate_attachment_text(""), "");
}

// ---- pictures ----

std::optional<Picture> decoded_jpeg(const std::string& jpeg) {
  // Checks that the output really starts as a JPEG before decoding it.
  EXPECT_EQ(sniff_picture(jpeg), PictureFormat::Jpeg);
  return Picture::decode(jpeg, PictureFormat::Jpeg);
}

TEST(PrepareAttachmentPicture, SizesOfTheResult) {
  struct Case {
    const char* name;
    std::string bytes;
    int w, h;    // the attached picture
    int tw, th;  // its thumbnail
  };
  // The attached picture fits within 1280 on its longest side and the thumbnail within 160; for
  // example 4000 x 3000 scales by 0.32 to 1280 x 960 and by 0.04 to 160 x 120. A 300 x 200
  // thumbnail is 160 x 106.7, rounded to 107. Pictures already inside 1280 keep their size.
  const Case cases[] = {
      {"4000 x 3000 JPEG", zovodevado::testing::solid_picture(Save::Jpeg, 4000, 3000), 1280, 960,
       160, 120},
      {"1280 x 1 strip is not scaled", zovodevado::testing::solid_picture(Save::Png, 1280, 1), 1280,
       1, 160, 1},
      {"small picture keeps its size", zovodevado::testing::solid_picture(Save::Png, 100, 50), 100,
       50, 100, 50},
      {"animated GIF: first frame", zovodevado::testing::solid_picture(Save::Gif, 300, 200, 3), 300,
       200, 160, 107},
      {"animated WebP: first frame", zovodevado::testing::solid_picture(Save::Webp, 300, 200, 3),
       300, 200, 160, 107},
      {"tall picture", zovodevado::testing::solid_picture(Save::Webp, 10, 2000), 6, 1280, 1, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    // `prepare_attachment_picture` receives the bytes directly, so the sniffing step is skipped
    // here.
    const auto r = prepare_attachment_picture(c.bytes, "pic");
    ASSERT_EQ(word(r), "picture");
    const auto pic = decoded_jpeg(file_of(r).data);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width(), c.w);
    EXPECT_EQ(pic->height(), c.h);
    ASSERT_TRUE(file_of(r).thumbnail);
    const auto thumb = decoded_jpeg(*file_of(r).thumbnail);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width(), c.tw);
    EXPECT_EQ(thumb->height(), c.th);
  }
}

TEST(PrepareAttachmentPicture, TransparentPngBecomesWhite) {
  // The lambda fills band 0 with 255 and the alpha band with 0, giving fully transparent red; a
  // white result shows that transparency is composited onto white, not dropped.
  const std::string png = zovodevado::testing::make_picture(
      Save::Png, 64, 64, 4, [](int, int, int b) { return b == 3 ? 0 : (b == 0 ? 255 : 0); });
  const auto r = prepare_attachment_picture(png, "clear.png");
  ASSERT_EQ(word(r), "picture");
  const auto pic = decoded_jpeg(file_of(r).data);
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->bands(), 3);
  // The 250 threshold leaves room for JPEG loss on a pure white pixel.
  for (int i = 0; i < 3; ++i)
    EXPECT_GE(pic->pixels()[static_cast<std::size_t>(i)], 250);
}

TEST(PrepareAttachmentPicture, FlatteningFormula) {
  struct Case {
    std::uint8_t c, a, expected;
  };
  // The expected values match colour * alpha / 255 + (255 - alpha), rounded: 100 at alpha 128
  // gives 50.2 + 127 = 177, and 0 at alpha 1 gives 254.
  const Case cases[] = {{0, 0, 255},     {0, 255, 0}, {200, 255, 200},
                        {100, 128, 177}, {0, 1, 254}, {255, 77, 255}};
  for (const auto& c : cases) {
    const auto pic = Picture::from_pixels(1, 1, 4, {c.c, c.c, c.c, c.a}).flattened_on_white();
    EXPECT_EQ(pic.bands(), 3);
    EXPECT_EQ(pic.pixels()[0], c.expected) << int(c.c) << "/" << int(c.a);
  }
}

TEST(PrepareAttachmentPicture, ByteBudgetShrinksButNotBelow683) {
  // Noise does not compress. With a small budget no quality fits at 1280 pixels, so the ladder
  // runs at each smaller size (960, 720, then 540, below which it stops).
  const std::string noise = zovodevado::testing::noise_picture(Save::Png, 1280, 1280);
  struct Case {
    std::size_t budget;
    int side;  // the longest side of the result
  };
  // A full budget fits at 1280, 400,000 bytes first fits at 960, and 20,000 bytes never fits,
  // leaving the 540 attempt.
  const Case cases[] = {
      {MAX_PICTURE_BYTES, 1280},  // fits at some quality of the ladder
      {400'000, 960},
      {20'000, 540},  // nothing fits: the smallest size tried is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    const auto r = prepare_attachment_picture(noise, "noise.png", c.budget);
    ASSERT_EQ(word(r), "picture");
    const auto pic = decoded_jpeg(file_of(r).data);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->longest_side(), c.side);
    // The byte limit is only checked where the ladder found a fit; at 540 the kept result can
    // exceed the budget.
    if (c.side > 540) {
      EXPECT_LE(file_of(r).data.size(), c.budget);
    }
  }

  // 682 pixels: never shrunk, even when no quality fits.
  const auto small = prepare_attachment_picture(
      zovodevado::testing::noise_picture(Save::Png, 682, 682), "noise682.png", 10'000);
  // A 682-pixel picture is kept at full size even though its JPEG exceeds the 10,000-byte budget,
  // which the last check confirms.
  ASSERT_EQ(word(small), "picture");
  const auto kept = decoded_jpeg(file_of(small).data);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->width(), 682);
  EXPECT_GT(file_of(small).data.size(), 10'000u);
}

TEST(PrepareAttachmentPicture, DecompressionBombRefusedBeforeDecoding) {
  // Decoding this would take 17 GB; the header alone refuses it.
  const std::string bomb = zovodevado::testing::gif_bomb();
  EXPECT_EQ(sniff_picture(bomb), PictureFormat::Gif);
  EXPECT_FALSE(Picture::decode(bomb, PictureFormat::Gif));
  EXPECT_EQ(word(prepare_attachment_picture(bomb, "bomb.gif")), "unreadable");

  // The limit is on the announced pixels: a 2000 x 2000 PNG needs 16 MB as RGBA.
  const std::string png = zovodevado::testing::solid_picture(Save::Png, 2000, 2000);
  // 2000 x 2000 x 4 bytes is exactly 16,000,000, so the limit is inclusive: one byte less refuses,
  // equal decodes.
  EXPECT_FALSE(Picture::decode(png, PictureFormat::Png, 16'000'000 - 1));
  EXPECT_TRUE(Picture::decode(png, PictureFormat::Png, 16'000'000));
}

TEST(FitWithin, RoundsHalvesAwayFromZero) {
  struct Case {
    int w, h, box;
    std::pair<int, int> expected;
  };
  // Each side is scaled by the same factor and rounded half away from zero: 1000 x 5 into 500
  // scales by 0.5 to 500 x 2.5, giving 3; 10 x 2000 into 1280 gives 6.4, so 6.
  const Case cases[] = {
      {4000, 3000, 1280, {1280, 960}}, {2000, 1000, 768, {768, 384}},
      {1281, 1, 1280, {1280, 1}},      {1000, 5, 500, {500, 3}},  // 2.5 rounds up
      {10, 2000, 1280, {6, 1280}},     {100000, 1, 160, {160, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_within(c.w, c.h, c.box, c.box), c.expected) << c.w << "x" << c.h;
}

TEST(SniffPicture, Signatures) {
  EXPECT_EQ(sniff_picture("\x89PNG\r\n\x1a\nrest"), PictureFormat::Png);
  EXPECT_EQ(sniff_picture("\xff\xd8\xff\xe0"), PictureFormat::Jpeg);
  EXPECT_EQ(sniff_picture("GIF87a..."), PictureFormat::Gif);
  using namespace std::string_view_literals;
  // These literals contain NUL bytes, so `sv` keeps their full length; a plain `const char*` would
  // end at the first NUL.
  EXPECT_EQ(sniff_picture("RIFF\x10\0\0\0WEBPVP8 "sv), PictureFormat::Webp);
  // A RIFF container is WebP only with the WebP tag after the size field, so other RIFF content
  // and a cut-off tag are not pictures.
  EXPECT_EQ(sniff_picture("RIFF\x10\0\0\0WAVEfmt "sv), std::nullopt);
  EXPECT_EQ(sniff_picture("RIFF\x10\0\0\0WEB"sv), std::nullopt);
  // A BMP signature is not recognized, which is why BMP files fall to the text path above.
  EXPECT_EQ(sniff_picture("BM"), std::nullopt);
  EXPECT_EQ(sniff_picture(""), std::nullopt);
}

// ---- PDFs ----

TEST(ReadPdfAttachment, ThroughTheRealHelper) {
  // With pictures off the PDF still reads as text, since the picture flag does not affect the PDF
  // path.
  TempDir dir;
  const auto opts = real_helper();
  write_file(dir / "doc.pdf", zovodevado::testing::make_text_pdf({{"Alpha beta"}, {"Gamma"}}));
  const auto r = sniff_and_read_attachment(dir / "doc.pdf", false, opts);
  ASSERT_EQ(word(r), "text");
  // Each page's text is separated by a blank line, as the two pages here show.
  EXPECT_EQ(file_of(r).data, "Alpha beta\n\nGamma");
  EXPECT_EQ(file_of(r).name, "doc.pdf");

  write_file(dir / "blank.pdf", zovodevado::testing::make_text_pdf({{}, {}}));
  // Pages without text give "no_text", while a damaged PDF makes the helper fail and gives
  // "unreadable".
  EXPECT_EQ(word(sniff_and_read_attachment(dir / "blank.pdf", true, opts)), "no_text");
  write_file(dir / "broken.pdf", "%PDF-1.4\n1 0 obj <<\n");
  EXPECT_EQ(word(sniff_and_read_attachment(dir / "broken.pdf", true, opts)), "unreadable");
}

TEST(ReadPdfAttachment, HelperFailuresAreUnreadable) {
  TempDir dir;
  struct Case {
    const char* body;
    std::string expected;
  };
  // Output of only form feeds and spaces counts as no text; output that is not UTF-8, a nonzero
  // exit even after printing text, and a helper still running at the deadline all give
  // "unreadable".
  const Case cases[] = {
      {"cat >/dev/null; printf '\\f \\f  '", "no_text"},
      {"cat >/dev/null; printf 'x\\377'", "unreadable"},
      {"cat >/dev/null; printf 'text'; exit 3", "unreadable"},
      {"exec sleep 60", "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ReadOptions opts;
    opts.helper.program = helper_script(dir, c.body);
    // A 300 ms deadline keeps the `sleep 60` case short; the helper is abandoned well before it
    // finishes.
    opts.pdf_deadline = 300ms;
    EXPECT_EQ(word(read_pdf_attachment("%PDF-1.4", "a.pdf", opts)), c.expected);
  }
}

TEST(ReadPdfAttachment, ThirdConcurrentPdfIsBusy) {
  TempDir dir;
  const auto release = dir / "release";
  PdfHelperSlots slots;
  ReadOptions opts;
  // `slots` is shared by every call using these options, so the calls below compete for the same
  // helper slots.
  opts.slots = &slots;
  // Holds its slot until the test creates the release file (bounded by the deadline).
  opts.helper.program = helper_script(
      dir, "cat >/dev/null; i=0; while [ ! -e '" + release.string() +
               "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; printf held");
  // Each thread writes only its own element, so the vector needs no lock; `join` makes the results
  // visible before the check.
  std::vector<std::string> words(2);
  std::vector<std::thread> running;
  for (int i = 0; i < 2; ++i) {
    running.emplace_back([&, i] {
      words[static_cast<std::size_t>(i)] = word(read_pdf_attachment("%PDF-", "a", opts));
    });
  }
  // Waits until both helpers hold a slot, so the third call surely finds none free instead of
  // racing the first two.
  ASSERT_TRUE(zovodevado::testing::wait_until([&] { return slots.taken() == 2; }));
  // With both slots taken, a third read is refused at once as "busy" rather than waiting for a
  // slot.
  EXPECT_EQ(word(read_pdf_attachment("%PDF-", "third.pdf", opts)), "busy");
  write_file(release, "");
  for (auto& t : running)
    t.join();
  EXPECT_THAT(words, ElementsAre("text", "text"));
  // A finished read gives its slot back, so the count drops to zero and a fourth read succeeds.
  EXPECT_EQ(slots.taken(), 0) << "slots are given back";
  EXPECT_EQ(word(read_pdf_attachment("%PDF-", "fourth.pdf", opts)), "text");
}

// ---- pending lists ----

AttachedFile text_file(std::string name) {
  // The body is "body of " plus the name, so a test can tell which entry survived a put-back.
  return AttachedFile{AttachedFileKind::Text, "body of " + name, std::move(name), std::nullopt};
}

TEST(AddAttachments, GenerationRules) {
  // The reader answers by the path: "bad*" is unreadable, "clear*" clears the list while being
  // read, "fill*" lets another add fill the list while being read; anything else is a text.
  struct Case {
    const char* name;
    std::size_t already;  // entries in the list before the batch
    std::vector<std::string> paths;
    std::vector<std::string> added;
    std::vector<AttachProblem> problems;
    std::size_t final_size;
    std::uint64_t final_generation;
  };
  // The list holds at most four entries. When the limit is reached, only the first path refused is
  // reported and the rest of the batch is dropped silently, so "f" is missing from the first case.
  // An unreadable file takes no place. Clearing the list during a read raises the generation to 1,
  // and the read file and all later paths are dropped unreported. A list filled while a file was
  // read refuses that file's push and reports it as "limit".
  const Case cases[] = {
      {"six readable into an empty list",
       0,
       {"a", "b", "c", "d", "e", "f"},
       {"a", "b", "c", "d"},
       {{"limit", "e"}},
       4,
       0},
      {"an unreadable second file",
       0,
       {"a", "bad", "c", "d", "e", "f"},
       {"a", "c", "d", "e"},
       {{"unreadable", "bad"}, {"limit", "f"}},
       4,
       0},
      {"a full list reports limit for the first path only",
       4,
       {"a", "b"},
       {},
       {{"limit", "a"}},
       4,
       0},
      {"three already, two more", 3, {"a", "b"}, {"a"}, {{"limit", "b"}}, 4, 0},
      {"cleared while reading: the rest is dropped unreported",
       0,
       {"a", "clear", "c"},
       {"a"},
       {},
       0,
       1},
      {"filled while reading: push refused", 2, {"fill", "b"}, {}, {{"limit", "fill"}}, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockedAttachmentList list;
    for (std::size_t i = 0; i < c.already; ++i)
      ASSERT_TRUE(list.list.push(text_file("old" + std::to_string(i))));
    // The reader takes `list.lock` itself to change the list in the middle of a batch.
    const FileReader reader = [&list](const std::filesystem::path& p, bool) -> AttachResult {
      const std::string name = p.filename().string();
      if (name.starts_with("bad")) return AttachmentProblem::Unreadable;
      if (name.starts_with("clear")) {
        std::lock_guard lock(list.lock);
        list.list.clear();
      }
      if (name.starts_with("fill")) {
        std::lock_guard lock(list.lock);
        while (list.list.items().size() < MAX_PENDING_ATTACHMENTS)
          list.list.push(text_file("other"));
      }
      return text_file(name);
    };
    // The `true` argument is the pictures flag, which this reader ignores.
    const auto out = add_attachments(list, c.paths, true, reader);
    std::vector<std::string> added;
    for (const auto& a : out.added) {
      added.push_back(a.name);
      // Every added entry gets a fresh id in UUID text form.
      EXPECT_TRUE(platform::is_uuid_text(a.id)) << a.id;
    }
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(out.problems, c.problems);
    EXPECT_EQ(list.list.items().size(), c.final_size);
    EXPECT_EQ(list.list.generation(), c.final_generation);
  }
}

TEST(AddAttachments, AddedRecordForPictureAndText) {
  AttachmentList list;
  // `push` returns the added record, or nothing when the list is full.
  const auto text = list.push(text_file("notes.txt"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->name, "notes.txt");
  EXPECT_FALSE(text->image);
  EXPECT_EQ(text->thumbnail, std::nullopt);
  const auto pic = list.push(
      AttachedFile{AttachedFileKind::Picture, "JPEG", "p.jpg", std::string("\x01\x02\x03")});
  ASSERT_TRUE(pic);
  EXPECT_TRUE(pic->image);
  // The thumbnail is a JPEG data URI with base64 of the thumbnail bytes, here the three bytes
  // given. Text entries have no thumbnail and `image` is false.
  EXPECT_EQ(pic->thumbnail, "data:image/jpeg;base64,AQID");
  EXPECT_NE(pic->id, text->id);

  json::Writer w;
  // An outcome is written as `added` then `problems`, each problem as `kind` and `name`.
  w.value(AttachOutcome{{*pic}, {{"limit", "x.txt"}}});
  EXPECT_EQ(
      w.take(),
      R"({"added":[{"id":")" + pic->id +
          R"(","name":"p.jpg","image":true,"thumbnail":"data:image/jpeg;base64,AQID"}],"problems":[{"kind":"limit","name":"x.txt"}]})");
}

TEST(TakeAttachments, AllOrNothingAndPutBack) {
  AttachmentList list;
  std::vector<std::string> ids;
  for (const char* n : {"a", "b", "c"})
    ids.push_back(list.push(text_file(n))->id);

  // One unknown id makes the whole take fail and leaves all three entries in place.
  EXPECT_FALSE(list.take_attachments({ids[0], "unknown"}));
  EXPECT_EQ(list.items().size(), 3u) << "nothing taken";

  // An empty id list succeeds and returns an empty set of entries.
  const auto none = list.take_attachments({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 0u);
  EXPECT_THAT(none->second, IsEmpty());

  // Taken entries come back in the order the ids were given, not in list order.
  auto taken = list.take_attachments({ids[2], ids[0]});
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->second.size(), 2u);
  EXPECT_EQ(taken->second[0].file.name, "c") << "the order of the ids, not of the list";
  EXPECT_EQ(taken->second[1].file.name, "a");
  ASSERT_EQ(list.items().size(), 1u);

  // Put back: an id already present keeps the entry in the list; no four-entry limit.
  auto dup = taken->second;
  dup[0].file.data = "changed";
  // Putting back appends only entries whose ids are absent. The changed copy repeats ids already
  // present, so it is skipped and the original "body of c" stays.
  list.add_unique_id(std::move(taken->second));
  list.add_unique_id(std::move(dup));
  ASSERT_EQ(list.items().size(), 3u);
  EXPECT_EQ(list.items()[1].file.data, "body of c");
  for (int i = 0; i < 3; ++i)
    list.push(text_file("more"));
  list.add_unique_id({PendingAttachment{"extra-id", text_file("extra")}});
  // Three pushes fill the list to four, the extra push fails, and `add_unique_id` still adds a
  // fifth entry past the limit.
  EXPECT_EQ(list.items().size(), 5u);

  // `take_attachments_by_id`, unlike `take_attachments`, skips unknown ids and returns only the
  // entries it found.
  EXPECT_FALSE(AttachmentList().take_attachments({"x"})) << "an empty list has no ids";
  EXPECT_THAT(list.take_attachments_by_id({"nope", "extra-id"}), ::testing::SizeIs(1));

  list.clear();
  EXPECT_THAT(list.items(), IsEmpty());
  // `clear` raises the generation each time, from 0 to 1 here, so an add that began earlier can
  // tell the list was cleared under it.
  EXPECT_EQ(list.generation(), 1u);
}

TEST(TakeRecentDrop, Window) {
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::optional<std::chrono::steady_clock::duration> age;  // none: no drop instant
    bool returned;
  };
  // The window is inclusive: a drop exactly 60 s old is returned and 60.001 s is not. An instant
  // in the future is still returned, and a drop with no instant never is.
  const Case cases[] = {
      {"fresh", 0s, true},
      {"exactly 60 s", 60s, true},
      {"60.001 s", 60001ms, false},
      {"in the future", -5s, true},
      {"no instant", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether or not the paths are returned, taking empties them and clears the instant, so a
    // second take gets nothing.
    DroppedFiles drop{{"/a", "/b"}, std::nullopt};
    if (c.age) drop.at = t0 - *c.age;
    const auto paths = take_recent_drop(drop, t0);
    EXPECT_EQ(paths.size(), c.returned ? 2u : 0u);
    EXPECT_THAT(drop.paths, IsEmpty());
    EXPECT_FALSE(drop.at);
    EXPECT_THAT(take_recent_drop(drop, t0), IsEmpty()) << "a drop is taken once";
  }
}

// ---- agent prompt content ----

TEST(AgentPromptContent, Blocks) {
  const AttachedFile pic{AttachedFileKind::Picture, "\xff\xd8\xff", "p.jpg", std::nullopt};
  const AttachedFile txt{AttachedFileKind::Text, "line", "my notes].txt", std::nullopt};

  // Text that is only whitespace becomes "See attached." when attachments follow; a picture
  // becomes an image block with base64 data and a JPEG MIME type.
  auto blocks = agent_prompt_content("  \n ", {pic});
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], nlohmann::json({{"type", "text"}, {"text", "See attached."}}));
  EXPECT_EQ(blocks[1],
            nlohmann::json({{"type", "image"}, {"data", "/9j/"}, {"mimeType", "image/jpeg"}}));

  // With no text and no attachments the text block stays empty, not "See attached.".
  blocks = agent_prompt_content("", {});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], nlohmann::json({{"type", "text"}, {"text", ""}}));

  blocks = agent_prompt_content("  look \n", {txt});
  EXPECT_EQ(blocks[0]["text"], "look");
  EXPECT_EQ(blocks[1]["type"], "resource");
  // The URI percent-encodes the name, but the header inside the text replaces `]` with `_`, so a
  // name cannot close the header's bracket early.
  EXPECT_EQ(blocks[1]["resource"]["uri"], "attachment:///my%20notes%5D.txt");
  EXPECT_EQ(blocks[1]["resource"]["mimeType"], "text/plain");
  EXPECT_EQ(blocks[1]["resource"]["text"],
            "[Attached file: my notes_.txt]\nline\n[End of attached file]");
}

TEST(AgentPromptContent, NamesInHeadersAndUris) {
  // A newline in the name becomes a space, so the header stays on one line.
  EXPECT_EQ(escape_attachment_name("a]b\nc", "T"),
            "[Attached file: a_b c]\nT\n[End of attached file]");
  // An empty name falls back to "file" so the URI always has a path segment.
  EXPECT_EQ(attachment_uri(""), "attachment:///file");
  // Letters, digits and `-_.~` are kept as they are; every other byte is percent-encoded in
  // upper-case hex, including each byte of a multi-byte UTF-8 character and `/`, `?` and `#`.
  EXPECT_EQ(attachment_uri("A-z_0.9~"), "attachment:///A-z_0.9~");
  EXPECT_EQ(attachment_uri("a b"), "attachment:///a%20b");
  EXPECT_EQ(attachment_uri("\xc3\xa9t\xc3\xa9"), "attachment:///%C3%A9t%C3%A9");
  EXPECT_EQ(attachment_uri("x/y?z#"), "attachment:///x%2Fy%3Fz%23");
}

TEST(AgentPromptFits, ExactBoundary) {
  const std::string empty = write_json_value_array({{{"type", "text"}, {"text", ""}}});
  // Keys come out sorted, `text` before `type`, matching the JSON library's default object
  // ordering.
  EXPECT_EQ(empty, R"([{"text":"","type":"text"}])");
  // Sizes the text so the written array is exactly `MAX_AGENT_PROMPT_BYTES` long; plain 'x'
  // characters need no escaping, so each adds one byte.
  const std::size_t room = MAX_AGENT_PROMPT_BYTES - empty.size();
  const nlohmann::json exact = {{"type", "text"}, {"text", std::string(room, 'x')}};
  EXPECT_EQ(write_json_value_array({exact}).size(), MAX_AGENT_PROMPT_BYTES);
  // The limit is inclusive: exactly the maximum fits, one byte more does not.
  EXPECT_TRUE(agent_prompt_fits({exact}));
  const nlohmann::json over = {{"type", "text"}, {"text", std::string(room + 1, 'x')}};
  EXPECT_FALSE(agent_prompt_fits({over}));
  EXPECT_EQ(write_json_value_array({}), "[]");
}

}  // namespace
}  // namespace zovodevado::attach
