/*
 * Checks how a finished download gets its name and place: cleaning a title into a file name,
 * numbering and reserving a free one, judging the first bytes, and replacing the destination with
 * the partial. The name tests share one length budget, which shrinks as the folder path grows and
 * has to leave room for the counter, the extension and the suffixes a download adds. Allocation
 * and finalizing run against real files, the rest on plain values.
 */
#include "app/transfers/file_finalizer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "transfer_files.h"

namespace velko::transfers {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(SafeFilename, CleansStemsLikeTheTable) {
  struct Case {
    std::string stem;
    std::string extension;
    std::string expected;
  };
  // Forbidden and control characters become "_", and spaces, dots and underscores are then trimmed
  // from the ends, so "Report?" ends as "Report". Device names are judged without regard to case,
  // on the part before the first dot; COM10 and LPT0 are not devices. An invalid byte becomes
  // U+FFFD. The literal with \x01 is split because the hex escape would otherwise swallow the "b".
  const std::vector<Case> cases = {
      {"", ".mp4", "download.mp4"},
      {". _ ._", ".mp4", "download.mp4"},
      {"a<b>c", "MP4", "a_b_c.mp4"},
      {"Report?", ".mp4", "Report.mp4"},
      {"con", ".mp4", "download.mp4"},
      {"Con.backup", ".mp4", "download.mp4"},
      {"nul ", ".mp4", "download.mp4"},
      {"LPT9", ".mp4", "download.mp4"},
      {"COM10", ".mp4", "COM10.mp4"},
      {"LPT0", ".mp4", "LPT0.mp4"},
      {"CONSOLE", ".mp4", "CONSOLE.mp4"},
      {"\u3000 标题\t", ".mp4", "标题.mp4"},
      {"a\x01" "b", ".mp4", "a_b.mp4"},
      {"bad\xff", ".mp4", "bad\xEF\xBF\xBD.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(safe_filename(c.stem, c.extension), c.expected);
  }
}

// The device names hold the superscript digits one to three as well; no platform is spared,
// since the same folder may be opened on Windows.
TEST(SafeFilename, SuperscriptDeviceNumbersAreReservedToo) {
  struct Case {
    std::string stem;
    std::string expected;
  };
  // Only COM and LPT take a number, and just a single one, so a doubled superscript or CON with
  // one stays an ordinary name.
  const std::vector<Case> cases = {
      {"COM\u00B9", "download.mp4"},
      {"com\u00B2", "download.mp4"},
      {"Com\u00B3.标题", "download.mp4"},
      {"LPT\u00B9", "download.mp4"},
      {"lpt\u00B2 ", "download.mp4"},
      {"lPt\u00B3.part", "download.mp4"},
      {"COM\u2074", "COM\u2074.mp4"},          // superscript four: not a device
      {"LPT\u2081", "LPT\u2081.mp4"},          // subscript one
      {"COM\u00B9\u00B9", "COM\u00B9\u00B9.mp4"},
      {"CON\u00B9", "CON\u00B9.mp4"},
      {"\u00B9", "\u00B9.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(safe_filename(c.stem, ".mp4"), c.expected);
  }
  // Cut to its limit, a longer title can end up as a device name; that is caught too.
  EXPECT_EQ(safe_filename("LPT\u00B3xxxxxxxx", ".mp4", {.max_length = 8}), "download.mp4");
  // Of the 8 characters 4 go to ".mp4", which leaves exactly "COM²". The device check therefore
  // has to run after the cut.
  EXPECT_EQ(safe_filename("COM\u00B2 \u6807\u9898", ".mp4", {.max_length = 8}), "download.mp4");
}

TEST(SafeFilename, CutsLongStemsOnWholeCharacters) {
  std::string long_stem(300, 'x');
  // The limit of 180 includes the extension: 176 characters plus the 4 of ".mp4".
  EXPECT_EQ(safe_filename(long_stem, ".mp4"), std::string(176, 'x') + ".mp4");
  // The cut at 176 leaves 175 letters and a space, and the space is trimmed afterwards. Without a
  // trim after the cut the name would end in a space.
  EXPECT_EQ(safe_filename(std::string(175, 'x') + " ...x", ".mp4"), std::string(175, 'x') + ".mp4");
  // The first 176 characters are all dots, so nothing remains after cutting and trimming. Trimming
  // the dots before the cut would have kept the "x".
  EXPECT_EQ(safe_filename(std::string(200, '.') + "x", ".mp4"), "download.mp4");

  // Linux allows 255 bytes per name: a long Chinese title still leaves room for the
  // longest suffix a download adds, and every one of those files can be created.
  std::string chinese;
  for (int i = 0; i < 170; ++i) chinese += "一";
  std::string name = safe_filename(chinese, ".mp4");
  // The suffix takes 14 bytes, so the name may have at most 241: 79 three-byte characters and
  // ".mp4".
  EXPECT_LE(name.size() + std::string(".part.meta.tmp").size(), 255u);
  EXPECT_EQ(name.size() % 3, 4u % 3);  // whole three-byte characters plus ".mp4"
  TempDir dir;
  for (const char* suffix : {"", ".part", ".part.meta", ".part.meta.tmp"}) {
    write_file(dir.path() / (name + suffix), "x");
  }
  // The plain name is taken by the files above, so a counter is needed. （1） takes 7 bytes in
  // UTF-8, and the stem has to give way for it.
  fs::path numbered = allocate_destination(dir.path(), chinese, ".mp4", {.reserve_destination = true});
  EXPECT_NE(numbered.filename().string(), name);
  EXPECT_TRUE(numbered.filename().string().find("（1）") != std::string::npos);
  EXPECT_LE(numbered.filename().string().size() + 14, 255u);
}

TEST(NumberedStem, AddsAFullwidthCounter) {
  EXPECT_EQ(numbered_stem("clip", 3, "mp4"), "clip（3）");
  // Counters below 1 are raised to 1, so no name with zero or a minus sign comes out.
  EXPECT_EQ(numbered_stem("clip", 0, "mp4"), "clip（1）");
  EXPECT_EQ(numbered_stem("clip", -5, ".mp4"), "clip（1）");
  std::string numbered = numbered_stem(std::string(300, 'y'), 12, ".mp4");
  // Of the 180 characters, 4 go to （12） and 4 to ".mp4", which leaves 172 of the stem. The result
  // itself comes without the extension.
  EXPECT_EQ(numbered, std::string(180 - 4 - 4, 'y') + "（12）");
}

TEST(ExtensionForContentType, MapsMediaTypes) {
  // Case, surrounding spaces and parameters after the semicolon do not matter. The kind decides
  // only when the type says nothing useful, so image/png stays .png even for a video.
  EXPECT_EQ(extension_for_content_type("Video/MP4; codecs=\"avc1\"", "video"), ".mp4");
  EXPECT_EQ(extension_for_content_type("application/octet-stream", "video"), ".mp4");
  EXPECT_EQ(extension_for_content_type("application/octet-stream", "image"), ".jpg");
  EXPECT_EQ(extension_for_content_type("", "image"), ".jpg");
  EXPECT_EQ(extension_for_content_type("image/png", "video"), ".png");
  EXPECT_EQ(extension_for_content_type(" video/quicktime ", "video"), ".mov");
  EXPECT_EQ(extension_for_content_type("video/webm", "image"), ".webm");
}

TEST(AllocateDestination, ComponentLimitFollowsTheFolderLength) {
  // The values follow 239 minus the folder length, held between 40 and 180: 239 - 60 = 179 and 239
  // - 150 = 89, while 5000 stops at the lower bound.
  EXPECT_EQ(component_limit(59), 180);
  EXPECT_EQ(component_limit(60), 179);
  EXPECT_EQ(component_limit(150), 89);
  EXPECT_EQ(component_limit(199), 40);
  EXPECT_EQ(component_limit(5000), 40);
  // Doubled slashes, "." parts and a trailing slash do not count, so different spellings of one
  // folder get the same limit.
  EXPECT_EQ(folder_measure("/a//b/./c/"), std::string("/a/b/c").size());
  EXPECT_EQ(folder_measure("/\xF0\x9F\x98\x80"), 3u);  // one character outside the BMP counts two
}

TEST(AllocateDestination, ChoosesAndReservesFreeNames) {
  TempDir dir;
  fs::path out = dir.path() / "new" / "folder";
  // Reserving the partial also creates the missing folders. The destination itself is not created,
  // as the next checks show.
  fs::path first = allocate_destination(out, "clip", ".mp4", {.reserve_partial = true});
  EXPECT_EQ(first, out / "clip.mp4");
  EXPECT_FALSE(fs::exists(first));
  ASSERT_TRUE(fs::is_regular_file(out / "clip.mp4.part"));
  EXPECT_EQ(fs::file_size(out / "clip.mp4.part"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((out / "clip.mp4.part").c_str(), &st), 0);
  // The partial is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The partial alone blocks the name; the next counter is taken.
  EXPECT_EQ(allocate_destination(out, "clip", ".mp4"), out / "clip（1）.mp4");
  // The plain call before this one created nothing, so （1） is still free and is now really taken.
  fs::path reserved = allocate_destination(out, "clip", ".mp4", {.reserve_destination = true});
  EXPECT_EQ(reserved, out / "clip（1）.mp4");
  EXPECT_TRUE(fs::is_regular_file(reserved));
  EXPECT_EQ(allocate_destination(out, "clip", ".mp4"), out / "clip（2）.mp4");

  // A dangling link is taken as occupied, never followed.
  fs::create_symlink(dir.path() / "elsewhere", out / "clip（2）.mp4");
  EXPECT_EQ(allocate_destination(out, "clip", ".mp4", {.reserve_destination = true}), out / "clip（3）.mp4");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

  fs::path never = dir.path() / "never";
  try {
    // The contradictory request must be refused before anything is created, which the missing
    // folder confirms afterwards.
    allocate_destination(never, "clip", ".mp4", {.reserve_partial = true, .reserve_destination = true});
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "destination cannot use two reservation modes");
  }
  EXPECT_FALSE(fs::exists(never));
}

// Every name the allocation hands out is recognised as one it can choose, and nothing else is.
TEST(AllocateDestination, KnowsTheNamesItCanChoose) {
  TempDir dir;
  // At least 100 characters of path bring the limit down to 139 or less, so the long stems are cut
  // further than in a short folder.
  const fs::path deep = dir.path() / std::string(100, 'd');  // a folder long enough to shorten names
  const std::string long_stem(300, 'v');
  std::string long_chinese;
  for (int i = 0; i < 200; ++i) long_chinese += "视";
  for (const std::string& stem : {std::string("clip"), long_stem, long_chinese, std::string("a<b>c?"), std::string("con")}) {
    SCOPED_TRACE(stem);
    // Each round reserves its name, so the three rounds give the plain name and then the counters
    // 1 and 2.
    for (int i = 0; i < 3; ++i) {
      const std::string name = allocate_destination(deep, stem, ".MP4", {.reserve_destination = true}).filename().string();
      EXPECT_TRUE(is_allocation_name(deep, stem, ".MP4", name)) << name;
      EXPECT_FALSE(is_allocation_name(deep, "x" + stem, ".MP4", name)) << name;
      EXPECT_FALSE(is_allocation_name(deep, stem, ".webm", name)) << name;
    }
  }
  // The check is on the form of the name alone: no such file exists, and the extension may come
  // without its dot.
  EXPECT_TRUE(is_allocation_name(deep, "clip", "mp4", "clip（12）.mp4"));
  // A counter must be written as the allocation writes it: fullwidth brackets, no zero, no leading
  // zero, not repeated, and not too large to be read as a number.
  for (const char* foreign : {"clip（0）.mp4", "clip（01）.mp4", "clip(1).mp4", "clip（1）（1）.mp4", "clip（x）.mp4",
                              "clip.MP4", "notes.txt", "clip（99999999999999999999）.mp4", ""}) {
    EXPECT_FALSE(is_allocation_name(deep, "clip", ".mp4", foreign)) << foreign;
  }
  // The length budget depends on the folder: a long stem's name from a deep folder is not one
  // that a shallow folder gives.
  const std::string deep_name = safe_filename(long_stem, ".mp4", {.max_length = component_limit(folder_measure(deep))});
  EXPECT_FALSE(is_allocation_name(dir.path(), long_stem, ".mp4", deep_name));
}

// Builds the start of an ISO media file: box length, "ftyp", major brand, four version bytes and
// the compatible brands. The explicit lengths are needed because the literals contain zero bytes,
// at which a plain conversion would stop. The stated box length is 32 and only 24 bytes follow
// from here, so the result is a true prefix.
std::string iso_prefix(const std::string& major, const std::string& compatible = "isom") {
  std::string box("\x00\x00\x00\x20", 4);
  box += "ftyp" + major + std::string("\x00\x00\x02\x00", 4) + compatible + "mp41";
  return box;
}

TEST(ValidateMediaPrefix, JudgesTheFirstBytes) {
  struct Case {
    std::string prefix;
    std::string kind;
    bool expected;
  };
  // A transport stream has the sync byte 0x47 every 188 bytes. With 189 bytes the second one is
  // visible; the case cut to 188 has only the first and is refused.
  std::string ts(189, '\0');
  ts[0] = ts[188] = 0x47;
  // The kind narrows the answer: an image brand among the compatible ones rules out video, while
  // an empty kind accepts it. RIFF alone decides nothing, as AVI is a video and WEBP an image. The
  // 11-byte ftyp case ends before its major brand is complete.
  const std::vector<Case> cases = {
      {iso_prefix("isom"), "video", true},
      {iso_prefix("isom", "heic"), "video", false},
      {iso_prefix("isom", "heic"), "", true},
      {iso_prefix("avif"), "image", true},
      {"\xFF\xD8\xFF\xE0 jfif", "video", false},
      {"\xFF\xD8\xFF\xE0 jfif", "image", true},
      {std::string("\x00\x00\x00\x0C" "ftypisom", 11), "video", false},
      {"FLV\x01", "video", true},
      {std::string("\x1A\x45\xDF\xA3") + "webm", "video", true},
      {std::string("RIFF\x10\x00\x00\x00", 8) + "AVI LIST", "video", true},
      {std::string("RIFF\x10\x00\x00\x00", 8) + "WEBPVP8 ", "video", false},
      {std::string("RIFF\x10\x00\x00\x00", 8) + "WEBPVP8 ", "image", true},
      {std::string("\x00\x00\x01\xBA", 4), "video", true},
      {ts.substr(0, 188), "video", false},
      {ts, "video", true},
      {"BM\x00\x00", "image", false},
      {"", "video", false},
      {"<html>", "video", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(validate_media_prefix(cases[i].prefix, cases[i].kind), cases[i].expected);
  }
}

TEST(FinalizePartial, ChecksSizeThenReplaces) {
  TempDir dir;
  fs::path partial = dir.path() / "clip.mp4.part";
  fs::path destination = dir.path() / "sub" / "clip.mp4";
  write_file(partial, "");
  try {
    finalize_partial(partial, destination);
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "downloaded file is empty");
  }
  // A refused partial stays where it is, so the caller decides what happens to it.
  EXPECT_TRUE(fs::exists(partial));

  write_file(partial, std::string(1000, 'x'));
  try {
    // 1000 bytes against an expected 999: a surplus is refused too, not just a short file.
    finalize_partial(partial, destination, {.expected_size = 999});
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "downloaded file size does not match the expected size");
  }
  fs::create_directories(destination.parent_path());
  write_file(destination, "");  // an empty reservation is replaced
  // Without an expected size only emptiness is checked.
  finalize_partial(partial, destination);
  EXPECT_EQ(fs::file_size(destination), 1000u);
  EXPECT_FALSE(fs::exists(partial));
  // The first call moved the partial away, so repeating it reports a file system error and not a
  // size problem.
  EXPECT_THROW(finalize_partial(partial, destination), std::system_error);
}

}  // namespace
}  // namespace velko::transfers
