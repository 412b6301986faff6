#include "connector/sharing/feedback.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "connector/core/libspng.hpp"
#include "connector/core/wire.hpp"
#include "connector/serving/identity.hpp"
#include "connector/sharing/host.hpp"
#include "connector/sharing/pngdata.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonscan.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/random.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/stripcontrol.hpp"
#include "internal/httpx/blocking.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector {

namespace {

const char* const kTooBig = "the screenshot is larger than 5 MB";
const char* const kNotPNG = "the screenshot must be a PNG";
const char* const kNotWhole = "the screenshot isn't a whole PNG";
const char* const kBadBody = "send JSON {note, pageUrl, screenshotPngBase64} under 7 MB";

// Code points of valid UTF-8.
size_t codePoints(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

// What libspng reads, handed out as it asks and counted, so that bytes after the image's end
// are seen, and so is a file that ends too soon.
struct pngStream {
  std::string_view data;
  size_t read = 0;
  bool cut = false;  // asked for bytes beyond the end
};

int readPNG(spng_ctx*, void* user, void* dst, size_t length) {
  auto* s = static_cast<pngStream*>(user);
  if (length > s->data.size() - s->read) {
    s->cut = true;
    return SPNG_IO_EOF;
  }
  std::memcpy(dst, s->data.data() + s->read, length);
  s->read += length;
  return 0;
}

// The PNG checks: its header first, to judge the dimensions without decoding, then its image
// data stream against them, then the whole image a row at a time, so a request holds its body
// and one row. libspng keeps ancillary chunks (text, ICC profiles) in memory, inflated: its
// chunk limits hold them to the size a screenshot may have, or a small compressed chunk could
// grow to gigabytes.
base::Status checkPNG(std::string_view png) {
  auto lib = spng();
  if (!lib) return base::fail(lib.error());
  const libSpng& l = **lib;
  std::unique_ptr<spng_ctx, decltype(l.ctx_free)> ctx(l.ctx_new(0), l.ctx_free);
  if (!ctx) return base::fail("out of memory");
  pngStream in{png};
  spng_ihdr ihdr{};
  if (l.set_png_stream(ctx.get(), readPNG, &in) != 0 ||
      l.set_chunk_limits(ctx.get(), maxScreenshot, maxScreenshot) != 0 || l.get_ihdr(ctx.get(), &ihdr) != 0)
    return base::fail(kNotPNG);
  const uint64_t bytesPerPixel = ihdr.bit_depth == 16 ? 8 : 4;
  if (ihdr.width > maxScreenshotSide || ihdr.height > maxScreenshotSide ||
      uint64_t{ihdr.width} * ihdr.height * bytesPerPixel > 4 * maxScreenshotPixels)
    return base::fail("the screenshot's dimensions are implausible");

  size_t imageSize = 0;
  if (l.decoded_image_size(ctx.get(), SPNG_FMT_PNG, &imageSize) != 0 || ihdr.height == 0) return base::fail(kNotWhole);
  // The image data must end where the image does, and each APNG frame where the frame does;
  // the decoder reads no further than the image's last row and never plays the frames, so this
  // is measured first, inflating no stream beyond what it may hold.
  const pngLayout layout{.width = ihdr.width,
                         .height = ihdr.height,
                         .bitDepth = ihdr.bit_depth,
                         .colorType = ihdr.color_type,
                         .interlaced = ihdr.interlace_method != 0};
  if (!checkImageData(png, layout, maxScreenshot)) return base::fail(kNotWhole);
  std::string row(imageSize / ihdr.height, '\0');
  if (l.decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) != 0) return base::fail(kNotWhole);
  for (;;) {
    const int err = l.decode_row(ctx.get(), row.data(), row.size());
    if (err == SPNG_EOI) break;
    if (err != 0) return base::fail(kNotWhole);
  }
  // The chunks after the image data, up to and including IEND; nothing may follow it.
  // libspng forgives a file that ends early after the image data, but it had to ask for more.
  if (l.decode_chunks(ctx.get()) != 0 || in.cut || in.read != png.size()) return base::fail(kNotWhole);
  return {};
}

base::JsonField textField(std::string_view name, std::string& out) {
  return {name, [&out](const base::Json& v, const std::string& w) { return base::decodeString(v, w, out); }};
}

}  // namespace

base::Error tooLargeError(const base::Error& inner) {
  return base::Error::withPayload(inner.message(), tooLarge{}, inner);
}

base::Result<validFeedback> validateFeedback(const feedbackRequest& req) {
  if (!validUTF8(req.Note)) return base::fail("the note isn't valid UTF-8");
  validFeedback out;
  out.note = std::string(base::trimSpace(base::stripControl(req.Note, true)));
  if (codePoints(out.note) > maxNote)
    return base::fail(tooLargeError(base::Error(fmt::format("the note is longer than {} characters", maxNote))));
  if (req.PageURL.size() > maxPageURL) return base::fail(tooLargeError(base::Error("the page URL is too long")));
  const std::string& b64 = req.ScreenshotPngBase64;
  if (b64.empty()) {
    if (out.note.empty()) return base::fail("send a note, a screenshot or both");
    return out;
  }
  // The most it could decode to, judged before a byte is decoded.
  if (b64.size() / 4 * 3 > maxScreenshot + 3) return base::fail(tooLargeError(base::Error(kTooBig)));
  auto png = base::base64Decode(b64);
  if (!png) return base::fail("the screenshot isn't valid base64");
  if (png->size() > maxScreenshot) return base::fail(tooLargeError(base::Error(kTooBig)));
  if (auto s = checkPNG(*png); !s) return base::fail(s.error());
  out.png = std::move(*png);
  return out;
}

void feedbackLimiter::turn::reset() {
  if (owner_ == nullptr) return;
  base::MutexLock lock(owner_->mu_);
  owner_->busy_.erase(who_);
  owner_ = nullptr;
}

feedbackLimiter::turn feedbackLimiter::begin(const std::string& who) {
  base::MutexLock lock(mu_);
  if (busy_[who]) return {};
  busy_[who] = true;
  return turn(this, who);
}

bool feedbackLimiter::spent(const std::string& who, base::Time now) {
  base::MutexLock lock(mu_);
  auto it = sent_.find(who);
  if (it == sent_.end()) return false;
  return std::count_if(it->second.begin(), it->second.end(),
                       [&](const base::Time& t) { return now - t < std::chrono::hours(1); }) >= feedbackPerHour;
}

bool feedbackLimiter::allow(const std::string& who, base::Time now) {
  base::MutexLock lock(mu_);
  auto& times = sent_[who];
  std::erase_if(times, [&](const base::Time& t) { return now - t >= std::chrono::hours(1); });
  if (times.size() >= static_cast<size_t>(feedbackPerHour)) return false;
  times.push_back(now);
  return true;
}

feedbackLimiter& limiter() {
  static feedbackLimiter l;
  return l;
}

void feedbackSlots::slot::reset() {
  if (owner_ != nullptr) owner_->taken_.fetch_sub(1);
  owner_ = nullptr;
}

feedbackSlots::slot feedbackSlots::tryTake() {
  int taken = taken_.load();
  while (taken < n_)
    if (taken_.compare_exchange_weak(taken, taken + 1)) return slot(this);
  return {};
}

int feedbackSendsAtOnce() {
  // Set by memory. While its body is parsed, a send holds the body, the parser's copy of the
  // screenshot's text as it grows and the parsed value: some 3.5 times the body, 25 MB for the
  // largest, as measured. Two fit in 64 MiB. The decoding, the file's write and the save run off
  // the front door's workers, so the workers set no bound here.
  constexpr size_t budget = 64 << 20, perSend = maxFeedbackBody * 7 / 2;
  static const int n = static_cast<int>(std::max<size_t>(budget / perSend, 1));
  return n;
}

feedbackSlots& feedbackSending() {
  static feedbackSlots s(feedbackSendsAtOnce());
  return s;
}

feedbackSlots& ownerFeedbackSending() {
  // One: the owner's sends are one at a time anyway (one user key).
  static feedbackSlots s(1);
  return s;
}

std::vector<Feedback> sharingState::makeRoom(const Feedback& fb) {
  int64_t total = fb.size();
  for (const auto& f : FeedbackItems) total += f.size();
  std::vector<Feedback> removed;
  while (!FeedbackItems.empty() && (FeedbackItems.size() >= maxFeedbackItems || total > maxFeedbackStore)) {
    auto victim = std::find_if(FeedbackItems.begin(), FeedbackItems.end(),
                               [&](const Feedback& f) { return f.UserID == fb.UserID; });
    if (victim == FeedbackItems.end()) victim = FeedbackItems.begin();
    total -= victim->size();
    removed.push_back(std::move(*victim));
    FeedbackItems.erase(victim);
  }
  return removed;
}

std::optional<std::string> screenshotPath(const std::string& stateDir, const Feedback& fb) {
  const std::string& name = fb.Screenshot;
  if (name.empty() || name.find('/') != std::string::npos || name.starts_with('.')) return std::nullopt;
  return base::joinPath({stateDir, std::string(feedbackDir), name});
}

base::Result<std::vector<Feedback>> readFeedback(const std::string& stateDir, const std::string& app, int64_t limit) {
  auto st = loadSharingState(base::joinPath({stateDir, "sharing.json"}));
  if (!st) return base::fail(st.error());
  std::vector<Feedback> out;
  const auto& items = st->FeedbackItems;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (limit > 0 && out.size() >= static_cast<uint64_t>(limit)) break;
    if (app.empty() || it->App == app) out.push_back(*it);
  }
  return out;
}

namespace {

// How the read of a feedback body ended.
enum class bodyEnd {
  whole,     // its first JSON value came, or its end did: the send counts
  tooLarge,  // it passed maxFeedbackBody before its value ended: it counts too
  busy,      // its first feedbackSlotAfter bytes, or its end, came with no sending slot free
  cut,       // it failed, fell behind the pace or passed the deadline: not counted
};

struct feedbackBody {
  bodyEnd end = bodyEnd::cut;
  std::string text;    // the first JSON value, when whole
  bool value = false;  // whether it was one
};

// The body's first JSON value within maxFeedbackBody bytes, what follows it left unread. From its
// first bytes on, each read must come before the pace's deadline (feedbackPaceDue) and the
// request's. The send takes its slot (take) once its first feedbackSlotAfter bytes came, or its
// whole body if that is less: before, it holds no more than a note's worth, and a sender that
// trickles is cut off by the pace without ever holding one.
feedbackBody readBody(httpx::ResponseWriter& w, httpx::Request& r, httpx::Clock::time_point deadline,
                      const std::function<bool()>& take) {
  feedbackBody out;
  base::JsonValueScanner scan;
  std::string chunk(feedbackSlotAfter, '\0');
  std::optional<httpx::Clock::time_point> first;
  bool holding = false;
  auto hold = [&] {
    if (holding) return true;
    if (!take()) return false;
    holding = true;
    // One allocation for a body of known length, not a string that doubles as it grows.
    if (r.contentLength > 0) out.text.reserve(std::min(static_cast<size_t>(r.contentLength), maxFeedbackBody));
    return true;
  };
  size_t end = 0;
  for (;;) {
    auto n = r.readBody(chunk.data(), chunk.size());
    if (!n) return {};
    if (*n == 0) {
      end = scan.feed({}, true);
      break;
    }
    if (!first) first = httpx::Clock::now();
    if (out.text.size() + *n >= feedbackSlotAfter && !hold()) return {.end = bodyEnd::busy};
    const size_t kept = std::min(*n, maxFeedbackBody - out.text.size());
    out.text.append(chunk.data(), kept);
    end = scan.feed(std::string_view(chunk.data(), kept), false);
    if (end != 0) break;
    if (kept < *n) return {.end = bodyEnd::tooLarge};
    w.setReadDeadline(std::min(deadline, feedbackPaceDue(*first, out.text.size())));
  }
  if (!hold()) return {.end = bodyEnd::busy};
  out.end = bodyEnd::whole;
  if (end == 0 || end == std::string::npos) {
    out.text = std::string();
    return out;
  }
  out.text.resize(end);
  out.value = true;
  return out;
}

// What the handler answers: an error, or the stored item's ID.
struct feedbackAnswer {
  int status = 200;
  std::string code, message;
  std::string id;
};

feedbackAnswer refusal(int status, std::string_view code, std::string message) {
  return {.status = status, .code = std::string(code), .message = std::move(message)};
}

// Everything of a send after its body came that blocks: the parse and the screenshot's
// decoding, the file's write and fsync, the wait for the sharing lock and the save, the log.
// It runs off the front door's workers.
feedbackAnswer storeFeedback(sharingHost& d, const caller& c, const App& app, const std::string& who,
                             std::string body) {
  feedbackRequest req;
  {
    auto v = base::parseJSON(body);
    body = std::string();  // the parse holds the text now
    base::Status decoded = v ? base::decodeObject(*v, "feedbackRequest", "",
                                                  {textField("note", req.Note), textField("pageUrl", req.PageURL),
                                                   textField("screenshotPngBase64", req.ScreenshotPngBase64)})
                             : base::Status(base::fail(v.error()));
    if (!decoded) return refusal(400, "bad_request", kBadBody);
  }
  auto valid = validateFeedback(req);
  if (!valid)
    return refusal(400, base::as<tooLarge>(valid.error()) ? "too_large" : "bad_request", valid.error().message());
  req.ScreenshotPngBase64 = std::string();

  Feedback fb{.ID = base::newID(),
              .At = base::Time::now(),
              .App = app.Slug,
              .From = c.displayName(),
              .Role = c.Role,
              .UserID = who,
              .Device = c.DeviceName,
              .PageURL = base::stripControl(req.PageURL, false),
              .Note = valid->note};
  if (!valid->png.empty()) {
    fb.Screenshot = fb.ID + ".png";
    fb.ScreenshotBytes = static_cast<int64_t>(valid->png.size());
    const std::string dir = base::joinPath({d.stateDir, std::string(feedbackDir)});
    const std::string file = base::joinPath({dir, fb.Screenshot});
    base::Status s = jsonfile::MkdirPrivate(dir);
    if (s) s = jsonfile::WriteAtomic(file, valid->png);
    if (!s) {
      (void)jsonfile::Remove(file);  // the 500 below is what matters; a part left over is named by nothing
      return refusal(500, "internal", "couldn't store the screenshot");
    }
  }
  valid->png = std::string();

  size_t dropped = 0;
  auto saved = d.sh->withState([&](sharingState& st, std::vector<std::string>& doomed) {
    auto removed = st.makeRoom(fb);
    dropped = removed.size();
    // Evicted screenshots go with the save that takes their items out of the file, or with
    // a later one when this one fails.
    for (const auto& old : removed)
      if (auto path = screenshotPath(d.stateDir, old)) doomed.push_back(*path);
    st.addFeedback(fb);
    return true;
  });
  if (!saved) base::logf("[{}] feedback {}: saving: {}", app.Slug, fb.ID, saved.error().message());
  if (dropped > 0) base::logf("[{}] feedback inbox full: dropped {} older items", app.Slug, dropped);
  base::logf("[{}] feedback {} from {} ({}){}", app.Slug, fb.ID, base::stripForDisplay(fb.From, false),
             roleText(fb.Role), fb.Screenshot.empty() ? "" : " with a screenshot");
  return {.id = fb.ID};
}

const char* const kBusy = "the connector is busy with other feedback; try again in a moment";

}  // namespace

void handleFeedback(sharingHost& d, httpx::ResponseWriter& w, httpx::Request& r, const caller& c, const App& app) {
  if (r.method != "POST") {
    writeError(w, 405, "bad_request", "POST only");
    return;
  }
  // A page's script sends these; the phone app's own request never does.
  if (!r.header.get("Origin").empty() || !r.header.get("Sec-Fetch-Site").empty()) {
    writeError(w, 403, "bad_request", "only Zantrobel sends feedback");
    return;
  }
  feedbackLimiter& lim = limiter();
  const std::string who = c.userID();
  feedbackLimiter::turn turn = lim.begin(who);
  if (!turn) {
    writeError(w, 429, "rate_limited", "your last feedback is still being sent");
    return;
  }
  if (lim.spent(who, lim.now())) {
    writeError(w, 429, "rate_limited", "that's a lot of feedback for one hour; try again later");
    return;
  }
  const httpx::Clock::time_point deadline = httpx::Clock::now() + feedbackReadTimeout;
  w.setReadDeadline(deadline);

  // The memory of a send is its body as read, its parse and its decoded screenshot, and
  // whether the body holds a screenshot is known only once it is read: a declared length
  // tells nothing of a chunked body, and even a small PNG makes the decoder inflate its text
  // chunks. So every send takes a slot once its body passes a note's size or ends, and keeps it
  // only while the rest keeps the pace: a sender that sends headers and waits, or trickles,
  // holds none. The owner's sends have a slot of their own.
  feedbackSlots& slots = c.Role == Role::owner ? ownerFeedbackSending() : feedbackSending();
  feedbackSlots::slot sending;
  feedbackBody body = readBody(w, r, deadline, [&] {
    sending = slots.tryTake();
    return static_cast<bool>(sending);
  });
  w.setReadDeadline(deadline);
  // A body that never came whole costs its sender nothing of the hour.
  if (body.end == bodyEnd::busy) {
    writeError(w, 429, "rate_limited", kBusy);
    return;
  }
  if (body.end == bodyEnd::cut) {
    writeError(w, 400, "bad_request", kBadBody);
    return;
  }
  if (!lim.allow(who, lim.now())) {
    writeError(w, 429, "rate_limited", "that's a lot of feedback for one hour; try again later");
    return;
  }
  if (!body.value) {
    writeError(w, 400, body.end == bodyEnd::tooLarge ? "too_large" : "bad_request", kBadBody);
    return;
  }

  feedbackAnswer answer;
  if (!httpx::fiber::runBlocking(r.blocking, [&] { answer = storeFeedback(d, c, app, who, std::move(body.text)); })) {
    writeError(w, 429, "rate_limited", kBusy);
    return;
  }
  if (answer.status != 200) {
    writeError(w, answer.status, answer.code, answer.message);
    return;
  }
  base::Json sent = base::Json::object();
  sent["id"] = answer.id;
  writeJSON(w, 200, sent);
}

}  // namespace connector
