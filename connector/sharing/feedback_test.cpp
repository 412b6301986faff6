/*
 * Tests of the feedback intake. PNG files are built chunk by chunk with zlib so that
 * validateFeedback and checkImageData meet accepted and refused screenshots of known layout.
 * Smaller tests cover the limiter's rolling hour and per-user turns, the read pace, the sending
 * slots, eviction in sharingState::makeRoom, screenshotPath and readFeedback. The Intake fixture
 * drives handleFeedback end to end through a fake host and a writer that keeps its status,
 * headers, body and read deadlines. Its guest is named after the running test, because limiter()
 * belongs to the whole process and keeps counting from one test to the next.
 */
#include "connector/sharing/feedback.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <re2/re2.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/core/sharing_testing.hpp"
#include "connector/serving/identity.hpp"
#include "connector/sharing/fake_host.hpp"
#include "connector/sharing/pngdata.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/log.hpp"
#include "internal/base/testdir.hpp"
#include "internal/httpx/conn.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// --- PNG files, put together chunk by chunk. ---

std::string be32(uint32_t v) {
  // Big-endian, most significant byte first, as PNG stores its integers: 300 gives the bytes 0, 0,
  // 1, 44. Each cast keeps only the low 8 bits of the shifted value.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG chunk: its length counts the data alone, and the CRC covers the type and the data. That
// puts 12 bytes around the data, which pngOfSize relies on.
std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  // A first argument of 0 starts a fresh CRC rather than continuing one.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

// zlib's stream of n zero bytes, made a megabyte at a time so that a large one costs little memory;
// unfinished, it stops after the last byte's block, without the stream's end.
std::string deflateZeros(size_t n, bool finish = true) {
  // Level 9. The input is a single 1 MiB buffer of zeros fed again and again, and output is
  // drained 64 KiB at a time, so memory stays flat even for the 64 MiB bombs.
  z_stream z{};
  deflateInit(&z, 9);
  std::string zeros(1 << 20, '\0'), out, buf(1 << 16, '\0');
  // Each pass feeds at most one megabyte and counts it off n.
  while (n > 0 || z.avail_in > 0) {
    const size_t part = std::min(n, zeros.size());
    n -= part;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(part);
    // Only the last part flushes. Z_FINISH writes the stream's end. Z_SYNC_FLUSH pushes out every
    // byte fed so far but leaves the stream open, which is what the "doesn't end" cases need.
    const int flush = n > 0 ? Z_NO_FLUSH : finish ? Z_FINISH : Z_SYNC_FLUSH;
    int rc;
    // Keep calling deflate while it fills the whole buffer, since more output may be pending. With
    // Z_FINISH, keep going until it reports the stream's end.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    // The last part has been flushed; without this break the loop would test avail_in and n again
    // for nothing.
    if (n == 0) break;
  }
  deflateEnd(&z);
  return out;
}

// The defaults describe the smallest valid image: 1 x 1, grey, 8 bits per sample.
struct pngSpec {
  uint32_t width = 1, height = 1;
  uint8_t depth = 8;
  uint8_t color = 0;        // grey
  std::string beforeData;   // chunks between IHDR and IDAT
  bool shortData = false;   // a row's worth of pixel data missing
  bool interlaced = false;  // Adam7
  size_t extraZeros = 0;    // zeros the stream holds past the image's last row
  bool unfinished = false;  // the stream stops after the image's last row without its end
  int idatChunks = 1;       // the stream split over so many IDAT chunks
  std::string afterData;    // chunks between the last IDAT and IEND
  std::string afterStream;  // bytes after the stream's end, in its last IDAT
};

// A black image; the pixels aren't stored when the dimensions are to be refused anyway.
std::string png(const pngSpec& s, bool pixels = true) {
  // The eight-byte PNG signature.
  const std::string sig = "\x89PNG\r\n\x1a\n";
  // IHDR holds width, height, bit depth, colour type, then compression, filter and interlace
  // bytes; only the last of those three varies here.
  const std::string ihdr = be32(s.width) + be32(s.height) +
                           std::string{static_cast<char>(s.depth), static_cast<char>(s.color), 0, 0,
                                       static_cast<char>(s.interlaced ? 1 : 0)};
  // Samples per pixel by PNG colour type: 2 (RGB) has 3, 6 (RGBA) has 4, 4 (grey with alpha) has
  // 2, and anything else is counted as 1.
  const int channels = s.color == 2 ? 3 : s.color == 6 ? 4 : s.color == 4 ? 2 : 1;
  // Each row takes its bits rounded up to whole bytes, plus one filter byte. For 13 pixels at 1
  // bit that is (13 + 7) / 8 + 1 = 3 bytes.
  auto scanlines = [&](uint32_t w, uint32_t h) { return ((size_t{w} * channels * s.depth + 7) / 8 + 1) * h; };
  // shortData drops the last row's bytes, so the stream ends before the image does.
  size_t raw = scanlines(s.width, s.shortData ? s.height - 1 : s.height);
  // Adam7 stores seven smaller images one after another, so the raw size is the sum of their
  // scanlines.
  if (s.interlaced) {
    // The seven passes' reduced images: first column and row, and the steps between them.
    const uint32_t pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    raw = 0;
    for (const auto& p : pass) {
      // A pass's width is the number of columns from its start to the edge, counted by its step
      // and rounded up. For width 13, pass 2 (start 4, step 8) gives (13 - 4 + 7) / 8 = 2. It is 0
      // when the start lies past the edge.
      const uint32_t w = s.width > p[0] ? (s.width - p[0] + p[2] - 1) / p[2] : 0;
      const uint32_t h = s.height > p[1] ? (s.height - p[1] + p[3] - 1) / p[3] : 0;
      // An empty pass contributes nothing at all, not even filter bytes.
      if (w > 0 && h > 0) raw += scanlines(w, h);
    }
  }
  // Without pixels, the stream holds a single zero byte: it is valid zlib but far too small for
  // the declared image. That is enough for cases that must be refused on their dimensions first.
  // afterStream lands right behind the stream's end, inside the same data.
  const std::string data = (pixels ? deflateZeros(raw + s.extraZeros, !s.unfinished) : deflateZeros(1)) + s.afterStream;
  std::string idat;
  // Adding one to the share keeps the part size above zero and keeps the chunk count at idatChunks
  // or fewer. For example, 100 bytes over 3 chunks gives parts of 34, 34 and 32.
  const size_t part = data.size() / s.idatChunks + 1;
  for (size_t at = 0; at < data.size(); at += part) idat += chunk("IDAT", data.substr(at, part));
  // The order is signature, IHDR, the caller's chunks, the IDATs, the caller's trailing chunks,
  // then IEND.
  return sig + chunk("IHDR", ihdr) + s.beforeData + idat + s.afterData + chunk("IEND", "");
}

// A valid PNG of exactly n bytes, padded with a private ancillary chunk.
std::string pngOfSize(size_t n) {
  // The smallest default file sets the base. The padding chunk adds its 12 bytes of length, type
  // and CRC around its data, so the data is n - base - 12 bytes long. n must be at least base +
  // 12.
  const size_t base = png({}).size();
  return png({.beforeData = chunk("prVt", std::string(n - base - 12, 'x'))});
}

// APNG's chunks: the animation's frame count, a frame's header (its sequence number, size and
// place), and a frame's data after its sequence number.
std::string acTL(uint32_t frames) { return chunk("acTL", be32(frames) + be32(0)); }
// The five 32-bit fields come first. The six fixed bytes after them complete the 26-byte frame
// header with its delay and its dispose and blend operations.
std::string fcTL(uint32_t seq, uint32_t w, uint32_t h, uint32_t x = 0, uint32_t y = 0) {
  return chunk("fcTL", be32(seq) + be32(w) + be32(h) + be32(x) + be32(y) + std::string("\0\1\0\x0a\0\0", 6));
}
std::string fdAT(uint32_t seq, std::string_view data) { return chunk("fdAT", be32(seq) + std::string(data)); }

// A grey 8-bit APNG of side x side whose first frame is the image and whose second, of
// frameSide x frameSide at (at, at), holds data.
std::string apng(uint32_t side, uint32_t frameSide, uint32_t at, std::string_view data) {
  // One sequence numbering runs across fcTL and fdAT. The first fcTL (0) precedes IDAT, which
  // makes the still image frame one. The second frame gets header 1 and data 2.
  return png({.width = side,
              .height = side,
              .beforeData = acTL(2) + fcTL(0, side, side),
              .afterData = fcTL(1, frameSide, frameSide, at, at) + fdAT(2, data)});
}
// The zlib stream of a grey 8-bit frame of side x side, with extra bytes beyond it.
std::string frameData(uint32_t side, int extra = 0) { return deflateZeros((side + 1) * side + extra); }

// The note is empty, so the screenshot alone has to carry the send.
feedbackRequest withShot(std::string_view bytes) {
  return {.Note = "", .ScreenshotPngBase64 = base::base64Encode(bytes)};
}

// A table of requests with their expected message, and whether the refusal must carry the tooLarge
// payload that the handler turns into "too_large".
TEST(ValidateFeedback, Table) {
  // 3999 ASCII bytes plus a two-byte character make 4001 bytes but 4000 code points. The limit
  // counts the latter.
  const std::string note4000 = std::string(3999, 'a') + "\xc3\xa9";  // code points, not bytes
  struct Case {
    std::string what;
    feedbackRequest req;
    std::string err;  // empty: accepted
    bool large = false;
  } cases[] = {
      {"a note", {.Note = "  hi\x07 there\n\tok \xe2\x80\x83"}, ""},
      {"4000 characters", {.Note = note4000}, ""},
      {"4001 characters", {.Note = note4000 + "b"}, "the note is longer than 4000 characters", true},
      {"4000 once cleaned", {.Note = note4000 + "\x01\x02 "}, ""},
      {"not UTF-8", {.Note = "caf\xe9"}, "the note isn't valid UTF-8"},
      {"only space and controls", {.Note = " \x01\r\n "}, "send a note, a screenshot or both"},
      {"a page address alone", {.PageURL = "https://x/"}, "send a note, a screenshot or both"},
      {"a page address of 2048 bytes", {.Note = "n", .PageURL = std::string(2048, 'p')}, ""},
      {"one of 2049 with controls",
       {.Note = "n", .PageURL = std::string(2040, 'p') + std::string(9, '\n')},
       "the page URL is too long",
       true},
      {"not base64", {.ScreenshotPngBase64 = "iVBO*"}, "the screenshot isn't valid base64"},
      {"too long to decode",
       {.ScreenshotPngBase64 = std::string(6'990'516, '*')},
       "the screenshot is larger than 5 MB",
       true},
      {"exactly 5 MiB", withShot(pngOfSize(maxScreenshot)), ""},
      {"a byte more", withShot(pngOfSize(maxScreenshot + 1)), "the screenshot is larger than 5 MB", true},
      {"4096 x 4096, 8 bits", withShot(png({.width = 4096, .height = 4096})), ""},
      {"4097 x 4096", withShot(png({.width = 4097, .height = 4096}, false)),
       "the screenshot's dimensions are implausible"},
      {"4096 x 4096, 16 bits", withShot(png({.width = 4096, .height = 4096, .depth = 16}, false)),
       "the screenshot's dimensions are implausible"},
      {"8193 wide", withShot(png({.width = 8193, .height = 1}, false)), "the screenshot's dimensions are implausible"},
      {"a byte after IEND", withShot(png({}) + "x"), "the screenshot isn't a whole PNG"},
      {"cut short", withShot(png({}).substr(0, png({}).size() - 4)), "the screenshot isn't a whole PNG"},
      {"interlaced, 1 bit", withShot(png({.width = 13, .height = 11, .depth = 1, .interlaced = true})), ""},
      {"interlaced RGBA, 16 bits",
       withShot(png({.width = 9, .height = 5, .depth = 16, .color = 6, .interlaced = true})), ""},
      {"a row missing", withShot(png({.width = 2, .height = 2, .shortData = true})),
       "the screenshot isn't a whole PNG"},
      {"a JPEG", withShot("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9"),
       "the screenshot must be a PNG"},
      // 64 MiB of text behind 64 KiB: inflated, it would dwarf the file.
      {"a zTXt bomb",
       withShot(png({.beforeData = chunk("zTXt", std::string("Comment\0\0", 9) + deflateZeros(64 << 20))})),
       "the screenshot isn't a whole PNG"},
      // The image data stream must end where the image does, and nothing may follow it.
      {"the stream over three IDATs", withShot(png({.width = 300, .height = 200, .idatChunks = 3})), ""},
      {"an empty IDAT after the stream's end", withShot(png({.afterData = chunk("IDAT", "")})), ""},
      {"an IDAT bomb: 1 x 1 with 64 MiB of zeros in its stream", withShot(png({.extraZeros = 64 << 20})),
       "the screenshot isn't a whole PNG"},
      {"one byte more in the stream", withShot(png({.width = 4, .height = 4, .extraZeros = 1})),
       "the screenshot isn't a whole PNG"},
      {"a second stream in an IDAT after the end", withShot(png({.afterData = chunk("IDAT", deflateZeros(2))})),
       "the screenshot isn't a whole PNG"},
      {"bytes after the stream's end in its IDAT", withShot(png({.afterStream = "tail"})),
       "the screenshot isn't a whole PNG"},
      {"an IDAT after another chunk after the end",
       withShot(png({.afterData = chunk("tEXt", std::string("a\0b", 3)) + chunk("IDAT", "x")})),
       "the screenshot isn't a whole PNG"},
      {"a stream that never ends", withShot(png({.width = 3, .height = 3, .unfinished = true})),
       "the screenshot isn't a whole PNG"},
      // An APNG's frames are held to their headers as the image is: a player inflates them all.
      {"an APNG of two frames", withShot(apng(4, 2, 1, frameData(2))), ""},
      {"an fdAT bomb: 1 x 1 with 64 MiB of zeros in a frame", withShot(apng(1, 1, 0, deflateZeros(64 << 20))),
       "the screenshot isn't a whole PNG"},
      {"a zTXt within the limits",
       withShot(png({.beforeData = chunk("zTXt", std::string("Comment\0\0", 9) + deflateZeros(100))})), ""},
      {"an iTXt bomb",
       withShot(png({.beforeData = chunk("iTXt", std::string("Comment\0\1\0\0\0", 12) + deflateZeros(64 << 20))})),
       "the screenshot isn't a whole PNG"},
  };
  // An accepted case prints the error that refused it. A refused case must match the message
  // exactly, and large must agree with whether the error wraps tooLarge.
  for (const auto& c : cases) {
    auto got = validateFeedback(c.req);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.err) << c.what;
    EXPECT_EQ(base::as<tooLarge>(got.error()) != nullptr, c.large) << c.what;
  }
  // Cleaning, as the expected value shows: leading spaces and the trailing whitespace go, the
  // control character BEL is dropped, and newline and tab inside the note stay.
  auto ok = validateFeedback({.Note = "  hi\x07 there\n\tok \xe2\x80\x83"});
  EXPECT_EQ(ok->note, "hi there\n\tok");
  const std::string shot = png({});
  // An accepted screenshot comes back as the decoded bytes, unchanged.
  EXPECT_EQ(validateFeedback(withShot(shot))->png, shot);
}

// Each stream a PNG carries against what its header says it holds, with the reason of each
// refusal: every row here would pass a decoder that reads the still image alone.
TEST(CheckImageData, FramesAndCompressedChunksByTheirHeaders) {
  // The layouts stand for what the IHDR says; every stream in each file is measured against them.
  const pngLayout grey4{.width = 4, .height = 4, .bitDepth = 8, .colorType = 0};
  // A 1 x 1 grey image, the layout of the default png() and of the 1 x 1 APNG.
  const pngLayout grey1{.width = 1, .height = 1, .bitDepth = 8, .colorType = 0};
  struct Case {
    std::string what, file;
    pngLayout image;
    std::string err;  // empty: accepted
  } cases[] = {
      {"a frame that fills its header", apng(4, 2, 1, frameData(2)), grey4, ""},
      {"a frame over several fdATs",
       png({.width = 4,
            .height = 4,
            .beforeData = acTL(2),
            .afterData = fcTL(0, 3, 3) + fdAT(1, frameData(3).substr(0, 5)) + fdAT(2, frameData(3).substr(5))}),
       grey4, ""},
      {"a frame's stream a byte beyond it", apng(4, 2, 0, frameData(2, 1)), grey4,
       "a frame's data inflates to more than the frame"},
      {"a 1 GiB-style bomb, 1 x 1", apng(1, 1, 0, deflateZeros(8 << 20)), grey1,
       "a frame's data inflates to more than the frame"},
      {"a frame's stream a byte short", apng(4, 2, 0, deflateZeros(5)), grey4,
       "a frame's data ends before the frame does"},
      {"a frame's stream without its end", apng(4, 2, 0, deflateZeros(6, false)), grey4,
       "a frame's data stream doesn't end"},
      {"a frame's data that isn't zlib", apng(4, 2, 0, "nonsense"), grey4, "a frame's data isn't a zlib stream"},
      {"a frame past the image's edge", apng(4, 2, 3, frameData(2)), grey4, "a frame lies outside the image"},
      {"a frame of no pixels", apng(4, 0, 0, ""), grey4, "a frame lies outside the image"},
      {"a first frame that isn't the image", png({.width = 4, .height = 4, .beforeData = acTL(1) + fcTL(0, 2, 2)}),
       grey4, "a frame lies outside the image"},
      {"frame data with no header", png({.width = 4, .height = 4, .afterData = fdAT(1, frameData(4))}), grey4,
       "a frame's data comes before the image's"},
      {"a frame header without data", png({.width = 4, .height = 4, .afterData = fcTL(1, 4, 4)}), grey4,
       "a frame has no data"},
      {"a short frame header", png({.width = 4, .height = 4, .afterData = chunk("fcTL", "abc")}), grey4,
       "a frame header is broken"},
      {"an IDAT after a frame",
       png({.width = 4, .height = 4, .afterData = fcTL(1, 4, 4) + fdAT(2, frameData(4)) + chunk("IDAT", "x")}), grey4,
       "the image data goes on after its stream ends"},
      {"a zTXt bomb", png({.beforeData = chunk("zTXt", std::string("Comment\0\0", 9) + deflateZeros(2 << 20))}), grey1,
       "a compressed chunk inflates to more than 1048576 bytes"},
      {"an iCCP whose stream goes on",
       png({.beforeData = chunk("iCCP", std::string("p\0\0", 3) + deflateZeros(10, false))}), grey1,
       "a compressed chunk's stream doesn't end"},
      {"an uncompressed iTXt is no stream",
       png({.beforeData = chunk("iTXt", std::string("Comment\0\0\0\0\0plain", 17))}), grey1, ""},
  };
  // The limit of 1 << 20 bounds how far a compressed ancillary chunk may inflate; it is the
  // 1048576 in the zTXt message.
  for (const auto& c : cases) {
    base::Status got = checkImageData(c.file, c.image, 1 << 20);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.err) << c.what;
    }
  }
}

// The t0..t0+29s sends fill the hour. At 1h the t0 send is exactly an hour old and drops out, so a
// new one fits. At 1h+1s the t0+1s send drops out in turn.
TEST(FeedbackLimiter, ThirtyAnHourPerUserAndOneAtATime) {
  feedbackLimiter l;
  const base::Time t0 = base::parseRFC3339("2026-03-14T09:00:00Z").value();
  // Each of the 30 sends is a second apart, all within the first half minute.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l.allow("guest:p1", t0.add(i * 1s))) << i;
  EXPECT_FALSE(l.allow("guest:p1", t0.add(59min)));
  EXPECT_TRUE(l.allow("bob@example.com", t0.add(59min))) << "another user counts apart";
  // At a nanosecond before the hour, the t0 send still counts, so all 30 do.
  EXPECT_FALSE(l.allow("guest:p1", t0.add(1h - 1ns))) << "a refusal isn't counted, nor is the first send free yet";
  EXPECT_TRUE(l.allow("guest:p1", t0.add(1h))) << "exactly an hour old, the first send stops counting";
  EXPECT_FALSE(l.allow("guest:p1", t0.add(1h))) << "the new one took its place";
  EXPECT_TRUE(l.allow("guest:p1", t0.add(1h + 1s)));

  // Spent tells the same without recording anything.
  EXPECT_TRUE(l.spent("guest:p1", t0.add(1h + 1s)));
  // At 2h only the 1h+1s send is left: 1h is exactly an hour old by then, and the others are
  // older. One is far below 30.
  EXPECT_FALSE(l.spent("guest:p1", t0.add(2h)));
  EXPECT_FALSE(l.spent("nobody", t0));
  // Had the query at 2h pruned the list, this second look at 1h+1s would find fewer than 30.
  EXPECT_TRUE(l.spent("guest:p1", t0.add(1h + 1s))) << "asking recorded nothing and dropped nothing";

  // Two devices of one guest share the key: the second send is refused while the first runs.
  feedbackLimiter::turn first = l.begin("guest:p1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(l.begin("guest:p1"));
  {
    feedbackLimiter::turn other = l.begin("guest:p2");
    EXPECT_TRUE(other);
  }
  EXPECT_TRUE(l.begin("guest:p2")) << "a turn ends with its scope";
  // The moved-from turn no longer owns anything, so its destructor won't release p1 early.
  feedbackLimiter::turn moved = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_FALSE(l.begin("guest:p1")) << "a move hands the turn on";
  moved.reset();
  // reset clears the owner, so a second call has nothing to release.
  moved.reset();  // a second reset frees nothing twice
  feedbackLimiter::turn again = l.begin("guest:p1");
  EXPECT_TRUE(again);
  // Move assignment first resets the target, ending p1's turn, then takes over the turn for p3.
  again = l.begin("guest:p3");
  EXPECT_TRUE(again);
  EXPECT_TRUE(l.begin("guest:p1")) << "assigning over a turn ends it";
  EXPECT_FALSE(l.begin("guest:p3"));
}

// The deadline is the first bytes' time plus 1 s, plus received / 16384 seconds. For the largest
// body that is 7,056,042 / 16384 ≈ 430.667 s, so the total truncates to 431,666 ms.
TEST(FeedbackPace, ASecondsGraceThenSixteenKiBASecond) {
  using tp = std::chrono::steady_clock::time_point;
  // An arbitrary point well past the clock's epoch.
  const tp t0{std::chrono::hours(100)};
  struct Case {
    size_t received;
    std::chrono::milliseconds due;  // after the first bytes
    const char* why;
  } cases[] = {
      {1, 1000ms, "a first byte buys the grace alone"},
      {16 * 1024, 2000ms, "a second's worth buys a second more"},
      {8 * 1024, 1500ms, "half of it, half a second"},
      {7'056'042, 431'666ms, "the largest body at the slowest pace"},
  };
  for (const auto& c : cases) {
    // The cast to milliseconds truncates; the expected values are set with that in mind.
    const auto got = std::chrono::duration_cast<std::chrono::milliseconds>(feedbackPaceDue(t0, c.received) - t0);
    EXPECT_EQ(got, c.due) << c.why;
  }
  // A phone that brings the largest body evenly within the read deadline never falls behind:
  // at each second, what it brought buys it more time than has passed.
  for (int64_t t = 1; t <= feedbackReadTimeout.count(); ++t)
    ASSERT_GT(feedbackPaceDue(t0, maxFeedbackBody * t / feedbackReadTimeout.count()), t0 + std::chrono::seconds(t))
        << t;
  // One byte every 5 s falls behind after the first.
  EXPECT_LT(feedbackPaceDue(t0, 1), t0 + 5s);
}

// Two slots: a third taker is refused. Moves and resets must account for every slot exactly once.
TEST(FeedbackSlots, SoManyAtOnceAndTheNextTurnedAway) {
  feedbackSlots slots(2);
  auto a = slots.tryTake();
  auto b = slots.tryTake();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(slots.tryTake()) << "a third while two are held";
  a.reset();
  a.reset();  // a second reset gives nothing back twice
  // After the reset, only b is held.
  EXPECT_EQ(slots.taken(), 1);
  auto c = slots.tryTake();
  EXPECT_TRUE(c);
  {
    // The count stays at two (b's, now held by moved, and c's), which shows a move transfers a
    // slot rather than copying it.
    feedbackSlots::slot moved = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(slots.taken(), 2) << "a move hands the slot on";
    // c gives its own slot back, then holds the one that came from b.
    c = std::move(moved);
    EXPECT_EQ(slots.taken(), 1) << "assigning over a held slot gives it back";
  }
  c.reset();
  EXPECT_EQ(slots.taken(), 0);

  // Many takers at once never hold more than the slots.
  feedbackSlots few(3);
  std::atomic<int> holding{0}, most{0}, refused{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 8; ++t)
    takers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto s = few.tryTake();
        if (!s) {
          ++refused;
          continue;
        }
        // s still holds its slot here. holding is raised and lowered inside the slot's lifetime,
        // so it can never exceed the slots actually held.
        const int now = ++holding;
        // On failure, compare_exchange_weak reloads seen. The loop stops once most is at least
        // now, whether this thread stored it or another did.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        --holding;
      }
    });
  for (auto& t : takers) t.join();
  EXPECT_LE(most.load(), 3);
  // Every slot has been destroyed by now, so the count must be back to zero.
  EXPECT_EQ(few.taken(), 0);

  // feedbackSendsAtOnce is promised to lie between one and two, whatever the machine.
  EXPECT_GE(feedbackSendsAtOnce(), 1);
  EXPECT_LE(feedbackSendsAtOnce(), 2) << "the bound on memory doesn't grow with the CPUs";
}

// Each item's note is one byte; shot sets the screenshot size that counts toward the 500 MiB
// store.
Feedback item(std::string id, std::string user, int64_t shot = 0) {
  return Feedback{.ID = std::move(id), .UserID = std::move(user), .Note = "n", .ScreenshotBytes = shot};
}

std::vector<std::string> ids(const std::vector<Feedback>& items) {
  std::vector<std::string> out;
  for (const auto& f : items) out.push_back(f.ID);
  return out;
}

// Room for one more item is made by dropping the sender's own oldest items first, then the oldest
// of all. The new item itself is not added.
TEST(MakeRoom, TheSendersOldestFirstElseTheOldestOfAll) {
  sharingState st;
  // 1000 items, the store's limit. Bob's are those with i % 100 == 7: f7, f107, …, f907.
  for (int i = 0; i < 1000; ++i) st.addFeedback(item(fmt::format("f{}", i), i % 100 == 7 ? "bob" : "ann"));
  // Bob's items are f7, f107, ...: his oldest goes, not the oldest of all.
  EXPECT_THAT(ids(st.makeRoom(item("new", "bob"))), ElementsAre("f7"));
  EXPECT_EQ(st.FeedbackItems.size(), 999u);
  // With 999 items there is room already, so nothing goes.
  EXPECT_THAT(ids(st.makeRoom(item("new", "bob"))), ElementsAre());
  st.addFeedback(item("f1000", "ann"));
  // cy has no items of his own, so the oldest of all, f0, goes.
  EXPECT_THAT(ids(st.makeRoom(item("new", "cy"))), ElementsAre("f0"));

  // The 500 MiB rule counts the new item too, and removes as many as it takes.
  sharingState big;
  // 200 + 200 + 99 MiB, plus three one-byte notes.
  big.addFeedback(item("a1", "ann", 200 << 20));
  big.addFeedback(item("b1", "bob", 200 << 20));
  big.addFeedback(item("a2", "ann", 99 << 20));
  // Four notes of a byte each make it exactly 500 MiB.
  EXPECT_THAT(ids(big.makeRoom(item("c", "cy", (1 << 20) - 4))), ElementsAre());
  // One byte over 500 MiB, and cy has nothing to give up, so a1 goes: the oldest of all.
  EXPECT_THAT(ids(big.makeRoom(item("c", "cy", (1 << 20) - 3))), ElementsAre("a1"));
  // 200 + 99 + 400 MiB is well over. Ann's own a2 goes first, yet still over, so then b1, the
  // oldest left.
  EXPECT_THAT(ids(big.makeRoom(item("a3", "ann", 400 << 20))), ElementsAre("a2", "b1"));
  EXPECT_THAT(ids(big.FeedbackItems), ElementsAre());
}

// Only a plain name gets joined as stateDir/feedback/name. Empty names, names with a separator and
// names with a leading dot get none.
TEST(ScreenshotPath, OnlyAPlainNameInTheFolder) {
  EXPECT_EQ(screenshotPath("/s", Feedback{.Screenshot = "0123456789.png"}), "/s/feedback/0123456789.png");
  for (const char* bad : {"", "../sharing.json", "a/b.png", ".png", "..", "/etc/passwd"})
    EXPECT_EQ(screenshotPath("/s", Feedback{.Screenshot = bad}), std::nullopt) << bad;
}

// Items are saved oldest first, f0 to f3. readFeedback returns them reversed, filters by app, and
// treats a limit of zero or below as no limit.
TEST(ReadFeedback, NewestFirstByAppAndLimit) {
  base::TestDir dir("readfeedback");
  // No sharing.json exists yet.
  auto none = readFeedback(dir.path(), "", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "a missing file has no items";
  sharingState st;
  for (const char* app : {"quiz", "notes", "quiz", "quiz"}) {
    Feedback f = item(fmt::format("f{}", st.FeedbackItems.size()), "ann");
    f.App = app;
    st.addFeedback(f);
  }
  ASSERT_TRUE(jsonfile::Save(dir / "sharing.json", st.toJSON()));
  EXPECT_THAT(ids(*readFeedback(dir.path(), "", 0)), ElementsAre("f3", "f2", "f1", "f0"));
  EXPECT_THAT(ids(*readFeedback(dir.path(), "", -5)), ElementsAre("f3", "f2", "f1", "f0"));
  EXPECT_THAT(ids(*readFeedback(dir.path(), "", 2)), ElementsAre("f3", "f2"));
  EXPECT_THAT(ids(*readFeedback(dir.path(), "quiz", 0)), ElementsAre("f3", "f2", "f0"));
  EXPECT_THAT(ids(*readFeedback(dir.path(), "notes", 5)), ElementsAre("f1"));
  // A lone "{" is JSON cut short, which loading reports as damage.
  std::ofstream(dir / "sharing.json") << "{";
  auto damaged = readFeedback(dir.path(), "", 0);
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().message(), HasSubstr("sharing.json is damaged"));
}

// A writer that keeps what reaches it.
struct KeptWriter : httpx::ResponseWriter {
  httpx::Header h;
  int code = 0;
  std::string body;
  httpx::Header& header() override { return h; }
  void writeHeader(int c) override {
    if (code == 0) code = c;
  }
  base::Status write(std::string_view d) override {
    if (code == 0) code = 200;
    body += d;
    return {};
  }
  base::Status flush() override { return {}; }
  void setReadDeadline(httpx::Clock::time_point t) override { deadlines.push_back(t); }
  std::vector<httpx::Clock::time_point> deadlines;
  base::Result<std::pair<std::shared_ptr<httpx::Conn>, std::string>> hijack() override { return base::fail("no"); }
  int status() const override { return code; }
};

class Intake : public ::testing::Test {
 protected:
  // Each log line is kept without its first 20 characters, so tests can match on what follows.
  void SetUp() override {
    base::setLogOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_ += std::string(l.substr(20));
    });
    auto sh = openSharing(dir_.path());
    ASSERT_TRUE(sh);
    d_ = std::make_shared<fakeSharingHost>(dir_ / "config.json", dir_.path(), devOptions{}, *sh);
    bob_.Tagged = true;
    bob_.DeviceName = "bobs-phone";
    bob_.Role = Role::guest;
    // Each test has a person of its own: the process's limiter counts across tests.
    bob_.Guest = Guest{.Person = ::testing::UnitTest::GetInstance()->current_test_info()->name(), .Name = "Bob"};
    app_ = App{.Name = "Quiz Night", .Slug = "quiz", .Port = 3000, .Shareable = true};
  }
  void TearDown() override { base::setLogOutput(nullptr); }

  // The handler reads the body through bodyReader. This one hands it out in whatever pieces are
  // asked for, then returns 0 once nothing is left.
  KeptWriter send(const std::string& body, const std::string& method = "POST",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpx::Request r;
    r.method = method;
    r.path = "/__zantrobel/feedback";
    for (const auto& [k, v] : headers) r.header.add(k, v);
    // Shared, so every copy of the reader drains the same remaining text.
    auto left = std::make_shared<std::string>(body);
    r.bodyReader = [left](char* buf, size_t n) -> base::Result<size_t> {
      const size_t take = std::min(n, left->size());
      std::memcpy(buf, left->data(), take);
      left->erase(0, take);
      return take;
    };
    KeptWriter w;
    handleFeedback(*d_, w, r, bob_, app_);
    return w;
  }
  // A POST whose body the reader gives, from who.
  KeptWriter sendWith(std::function<base::Result<size_t>(char*, size_t)> reader, const caller& who) {
    httpx::Request r;
    r.method = "POST";
    r.path = "/__zantrobel/feedback";
    r.bodyReader = std::move(reader);
    KeptWriter w;
    handleFeedback(*d_, w, r, who, app_);
    return w;
  }
  std::string log() {
    base::flushLog();
    std::lock_guard lock(mu_);
    return log_;
  }

  base::TestDir dir_{"intake"};
  std::shared_ptr<sharingHost> d_;
  caller bob_;
  App app_;
  std::mutex mu_;
  std::string log_;
};

// The checks run in order: method, then the page-origin headers, then body size and JSON parsing,
// then validation. Each refusal has a status, a Zantrobel-Error code and a JSON "error" message.
TEST_F(Intake, RefusalsComeInOrderAndStoreNothing) {
  struct Case {
    std::string what, method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code, error;
  } cases[] = {
      {"a GET", "GET", "", {{"Origin", "https://x"}}, 405, "bad_request", "POST only"},
      {"from a page",
       "POST",
       "{}",
       {{"Origin", "https://quiz.example"}},
       403,
       "bad_request",
       "only Zantrobel sends feedback"},
      {"fetched",
       "POST",
       "{}",
       {{"Sec-Fetch-Site", "same-origin"}},
       403,
       "bad_request",
       "only Zantrobel sends feedback"},
      {"not JSON",
       "POST",
       "{nope",
       {{"Origin", ""}},
       400,
       "bad_request",
       "send JSON {note, pageUrl, screenshotPngBase64} under 7 MB"},
      {"a wrong type",
       "POST",
       R"({"note": 5})",
       {},
       400,
       "bad_request",
       "send JSON {note, pageUrl, screenshotPngBase64} under 7 MB"},
      {"past the cap",
       "POST",
       R"({"note":")" + std::string(maxFeedbackBody, 'a') + R"("})",
       {},
       400,
       "too_large",
       "send JSON {note, pageUrl, screenshotPngBase64} under 7 MB"},
      {"too long a note",
       "POST",
       R"({"note":")" + std::string(4001, 'a') + R"("})",
       {},
       400,
       "too_large",
       "the note is longer than 4000 characters"},
      {"nothing to send",
       "POST",
       R"({"pageUrl":"https://x/"} trailing)",
       {},
       400,
       "bad_request",
       "send a note, a screenshot or both"},
  };
  for (const auto& c : cases) {
    // A GET that also carries a page Origin is refused for its method. That is the first check.
    KeptWriter w = send(c.body, c.method, c.headers);
    EXPECT_EQ(w.code, c.status) << c.what;
    EXPECT_EQ(w.h.get("Zantrobel-Error"), c.code) << c.what;
    EXPECT_EQ(base::parseJSON(w.body).value()["error"], c.error) << c.what;
  }
  // Nothing refused reaches the state or the disk.
  EXPECT_TRUE(stateOf(*d_->sh).FeedbackItems.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sharing.json"));
}

// A stored item keeps the cleaned note and page address, names the sender and device, and records
// the screenshot's file name and size.
TEST_F(Intake, ANoteAndAScreenshotAreStoredPrivately) {
  const std::string shot = png({.width = 3, .height = 2});
  KeptWriter w = send(base::Json{
      {"note", "hi\x07 there"}, {"pageUrl", "https://x/\n"}, {"screenshotPngBase64", base::base64Encode(shot)}}
                          .dump());
  ASSERT_EQ(w.code, 200) << w.body;
  const std::string id = base::parseJSON(w.body).value()["id"];
  // The item's ID is ten lowercase hex digits, and the screenshot file takes its name from it.
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{10}")) << id;
  auto items = readFeedback(dir_.path(), "", 0);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const Feedback& f = (*items)[0];
  EXPECT_EQ(f.Note, "hi there");
  EXPECT_EQ(f.PageURL, "https://x/");
  EXPECT_EQ(f.From, "Bob");
  EXPECT_EQ(f.UserID, bob_.userID());
  EXPECT_EQ(f.Device, "bobs-phone");
  EXPECT_EQ(f.Screenshot, id + ".png");
  EXPECT_EQ(f.ScreenshotBytes, static_cast<int64_t>(shot.size()));
  auto file = jsonfile::ReadFile(dir_ / ("feedback/" + id + ".png"));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, shot);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "feedback").c_str(), &st), 0);
  // The folder is readable by its owner alone (0700), and so is each screenshot (0600).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / ("feedback/" + id + ".png")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(log(), HasSubstr("[quiz] feedback " + id + " from Bob (guest) with a screenshot\n"));
}

// Two limits apply. A send already under way for a user is refused at once, and a whole body that
// fails to parse still spends one of the hour's thirty.
TEST_F(Intake, OneAtATimeAndThirtyAnHour) {
  feedbackLimiter::turn other = limiter().begin(bob_.userID());
  ASSERT_TRUE(other);
  KeptWriter busy = send(R"({"note":"x"})");
  EXPECT_EQ(busy.code, 429);
  EXPECT_EQ(base::parseJSON(busy.body).value()["error"], "your last feedback is still being sent");
  other.reset();
  // The first send is broken JSON and is answered 400, yet it counts, so only 29 items get stored.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(send(i == 0 ? "{bad" : R"({"note":"x"})").code, i == 0 ? 400 : 200) << i;
  KeptWriter over = send(R"({"note":"x"})");
  EXPECT_EQ(over.code, 429);
  EXPECT_EQ(base::parseJSON(over.body).value()["error"], "that's a lot of feedback for one hour; try again later");
  EXPECT_EQ(stateOf(*d_->sh).FeedbackItems.size(), 29u) << "a refused body still counted";
}

// With every guest slot held, a screenshot send is turned away before it is marked busy or
// counted. The 30 that follow (one at 871, 29 in the loop) all fit in the hour.
TEST_F(Intake, ASendBeyondTheProcesssBoundIsTurnedAwayUncounted) {
  std::vector<feedbackSlots::slot> others;
  while (auto s = feedbackSending().tryTake()) others.push_back(std::move(s));
  ASSERT_EQ(others.size(), static_cast<size_t>(feedbackSendsAtOnce()));
  const std::string shot = base::Json{{"screenshotPngBase64", base::base64Encode(png({}))}}.dump();
  KeptWriter w = send(shot);
  EXPECT_EQ(w.code, 429);
  EXPECT_EQ(w.h.get("Zantrobel-Error"), "rate_limited");
  EXPECT_EQ(base::parseJSON(w.body).value()["error"],
            "the connector is busy with other feedback; try again in a moment");
  others.pop_back();

  // Neither marked busy nor counted: the next send goes through, and the hour still has 30.
  ASSERT_EQ(send(shot).code, 200);
  EXPECT_EQ(feedbackSending().taken(), feedbackSendsAtOnce() - 1) << "a stored send gives its slot back";
  // Odd i are good notes, even i are broken JSON; both count toward the thirty.
  for (int i = 1; i < 30; ++i) ASSERT_EQ(send(i % 2 ? R"({"note":"x"})" : "{bad").code, i % 2 ? 200 : 400) << i;
  KeptWriter over = send(R"({"note":"x"})");
  EXPECT_EQ(over.code, 429);
  EXPECT_EQ(base::parseJSON(over.body).value()["error"], "that's a lot of feedback for one hour; try again later");
  EXPECT_EQ(feedbackSending().taken(), feedbackSendsAtOnce() - 1) << "nor do refusals keep one";
}

// A body that doesn't come whole (it falls behind the pace, passes the deadline, or its sender
// goes) costs nothing of the hour and gives its slot back; while it comes, each read's deadline
// is the pace's, never beyond the request's.
TEST_F(Intake, ABodyCutShortIsNotCountedAndHoldsNoSlot) {
  // Each body brings 100 spaces, then times out. It is answered 400 and gives back its slot.
  // Running past feedbackPerHour shows that none of these sends is counted.
  for (int i = 0; i < feedbackPerHour + 5; ++i) {
    auto calls = std::make_shared<int>(0);
    KeptWriter w = sendWith(
        [calls](char* buf, size_t n) -> base::Result<size_t> {
          // The first call returns data and every later call fails, so the body never arrives
          // whole.
          if ((*calls)++ > 0) return base::fail(httpx::errTimeout());
          std::memset(buf, ' ', std::min<size_t>(n, 100));
          return std::min<size_t>(n, 100);
        },
        bob_);
    ASSERT_EQ(w.code, 400) << i;
    EXPECT_EQ(base::parseJSON(w.body).value()["error"], "send JSON {note, pageUrl, screenshotPngBase64} under 7 MB");
    // The pace's deadline is set right after the first bytes, and the request's own deadline is
    // put back once the read ends.
    ASSERT_EQ(w.deadlines.size(), 3u) << "the request's, the pace's after the first bytes, the request's again";
    EXPECT_LE(w.deadlines[1], w.deadlines[0]);
    // 100 bytes buy only about 6 ms beyond the grace, so the pace's deadline lands within a second
    // and a bit of now.
    EXPECT_LE(w.deadlines[1] - httpx::Clock::now(), feedbackGrace + 100ms);
    EXPECT_EQ(feedbackSending().taken(), 0) << i;
  }
  // Nor one that never began: headers, then nothing.
  for (int i = 0; i < feedbackPerHour; ++i)
    ASSERT_EQ(
        sendWith([](char*, size_t) -> base::Result<size_t> { return base::fail(httpx::errTimeout()); }, bob_).code,
        400);
  EXPECT_EQ(send(R"({"note":"after all that"})").code, 200) << "none of them counted";
  // After 65 cut-short sends and one stored send, only one is recorded.
  EXPECT_FALSE(limiter().spent(bob_.userID(), limiter().now()));
}

// Guests who hold every slot keep no owner's feedback out: the owner has a slot of their own.
TEST_F(Intake, TheOwnersSendsHaveASlotOfTheirOwn) {
  std::vector<feedbackSlots::slot> guests;
  while (auto s = feedbackSending().tryTake()) guests.push_back(std::move(s));
  caller owner;
  owner.Login = "owner@example.com";
  owner.Name = "Olive";
  owner.Role = Role::owner;
  auto body = std::make_shared<std::string>(R"({"note":"from the owner"})");
  auto reader = [body](char* buf, size_t n) -> base::Result<size_t> {
    const size_t take = std::min(n, body->size());
    std::memcpy(buf, body->data(), take);
    body->erase(0, take);
    return take;
  };
  KeptWriter w = sendWith(reader, owner);
  EXPECT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(ownerFeedbackSending().taken(), 0);
  EXPECT_EQ(send(R"({"note":"a guest"})").code, 429) << "the guests' slots are all held";
}

// An evicted item's screenshot stays while the file still lists the item: only a save that
// drops it, here the retry of the failed one, takes the file away.
TEST_F(Intake, AnEvictedScreenshotGoesOnlyWithASuccessfulSave) {
  // 1000 items fill the store. Bob's f3 is his only one and has a screenshot file, so Bob's next
  // send evicts it.
  ASSERT_TRUE(jsonfile::MkdirPrivate(dir_ / "feedback"));
  ASSERT_TRUE(d_->sh->withState([&](sharingState& st) {
    for (int i = 0; i < 1000; ++i) {
      Feedback f = item(fmt::format("f{}", i), i == 3 ? bob_.userID() : "ann");
      if (i == 3) f.Screenshot = "f3.png";
      st.addFeedback(f);
    }
    return true;
  }));
  ASSERT_TRUE(jsonfile::WriteAtomic(dir_ / "feedback/f3.png", png({})));
  // sharing.json becomes a non-empty directory, so saving the state there fails.
  std::filesystem::remove(dir_ / "sharing.json");
  std::filesystem::create_directories(std::filesystem::path(dir_ / "sharing.json") / "x");

  KeptWriter w = send(R"({"note":"again"})");
  // The new item is kept in memory and answered 200 even though the save failed. f3 is dropped
  // from memory but its file stays, because the file on disk still lists it.
  EXPECT_EQ(w.code, 200) << "a failed save doesn't fail the send";
  const std::string id = base::parseJSON(w.body).value()["id"];
  EXPECT_THAT(log(), HasSubstr("[quiz] feedback " + id + ": saving: "));
  EXPECT_THAT(log(), HasSubstr("[quiz] feedback inbox full: dropped 1 older items\n"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "feedback/f3.png"));
  const sharingState st = stateOf(*d_->sh);
  EXPECT_EQ(st.FeedbackItems.back().ID, id);
  EXPECT_EQ(st.FeedbackItems.size(), 1000u);

  // With the directory gone, a save succeeds, and only then is f3's screenshot removed.
  std::filesystem::remove_all(dir_ / "sharing.json");
  ASSERT_TRUE(saveOpened(*d_->sh));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "feedback/f3.png"));
  auto items = readFeedback(dir_.path(), "", 1);
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].ID, id);
}

}  // namespace
}  // namespace connector
