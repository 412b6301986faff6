#pragma once
// Feedback from phones: POST "/__zantrobel/feedback" on an app node takes a note, a screenshot
// or both from the app's owner or a guest, keeps the item in sharing.json and the screenshot as
// a PNG file of its own in the state directory's "feedback" folder. The readers here let the
// commands and the admin API read what was stored without the daemon.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/sharing/sharing.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/time.hpp"
#include "internal/httpx/server.hpp"

namespace connector {

inline constexpr size_t maxFeedbackBody = 7'056'042;  // most bytes read of a request's body
inline constexpr std::chrono::seconds feedbackReadTimeout{120};
inline constexpr int feedbackPerHour = 30;          // admitted sends per user in any rolling hour
inline constexpr size_t maxNote = 4000;             // code points of the cleaned note
inline constexpr size_t maxPageURL = 2048;          // bytes, as received
inline constexpr size_t maxScreenshot = 5'242'880;  // decoded bytes
inline constexpr uint32_t maxScreenshotSide = 8192;
// The pixel budget, checked as width x height x bytes per pixel against four times it.
inline constexpr uint64_t maxScreenshotPixels = 16'777'216;
inline constexpr size_t maxFeedbackItems = 1000;
inline constexpr int64_t maxFeedbackStore = 524'288'000;  // total size() of the items kept

// The state directory's folder of screenshot files.
inline constexpr std::string_view feedbackDir = "feedback";

// The request body; other keys are ignored.
struct feedbackRequest {
  std::string Note;                 // "note"
  std::string PageURL;              // "pageUrl"
  std::string ScreenshotPngBase64;  // "screenshotPngBase64": standard base64 with padding
};

// The payload of a refusal for size: such a refusal gets the code "too_large". The error that
// carries it reads as the error it wraps.
struct tooLarge {};
base::Error tooLargeError(const base::Error& inner);

struct validFeedback {
  std::string note;  // cleaned
  std::string png;   // the decoded screenshot; empty without one
};

// The checks of a request in order: the note (valid UTF-8, cleaned, at most maxNote code
// points), the page address's length, then the screenshot (its base64 length, its decoding, its
// size, its PNG header and dimensions, and a decode of the whole image with nothing after its
// end). Refusals for size carry tooLarge.
base::Result<validFeedback> validateFeedback(const feedbackRequest& req);

// Per user: one send at a time, and at most feedbackPerHour whole bodies in any rolling hour.
// In memory only; every count starts afresh with the process.
class feedbackLimiter {
 public:
  // One send of a user under way, the user marked busy until it is destroyed or reset; empty
  // when a send of that user was already under way.
  class turn {
   public:
    turn() = default;
    turn(turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), who_(std::move(o.who_)) {}
    turn& operator=(turn&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::exchange(o.owner_, nullptr);
        who_ = std::move(o.who_);
      }
      return *this;
    }
    ~turn() { reset(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void reset();

   private:
    friend class feedbackLimiter;
    turn(feedbackLimiter* owner, std::string who) : owner_(owner), who_(std::move(who)) {}
    feedbackLimiter* owner_ = nullptr;
    std::string who_;
  };

  // who's turn, or an empty one when a send of who is under way (refused, not queued).
  turn begin(const std::string& who);
  // Whether who's hour is used up at now: feedbackPerHour sends recorded in the hour before it.
  // Records nothing; a refusal here costs nothing.
  bool spent(const std::string& who, base::Time now);
  // Whether one more send of who is admitted at now; an admitted one is recorded. A send stops
  // counting when it is exactly one hour old. The handler records a send once its whole body
  // came: one that ends without it (too slow, cut off) costs its sender nothing.
  bool allow(const std::string& who, base::Time now);

  // The clock the handler reads for spent and allow.
  std::function<base::Time()> now = [] { return base::Time::now(); };

 private:
  base::Mutex mu_;
  std::map<std::string, std::vector<base::Time>> sent_ GUARDED_BY(mu_);
  std::map<std::string, bool> busy_ GUARDED_BY(mu_);
};

// The pace a body must keep from its first bytes on: after a second's
// grace, at least minFeedbackRate bytes a second on average. Far below what the largest body
// needs to arrive within feedbackReadTimeout (some 58 KiB/s), so a slow phone still gets its
// screenshot through; a sender that trickles is cut off within a second or two.
inline constexpr size_t minFeedbackRate = 16 * 1024;
inline constexpr std::chrono::seconds feedbackGrace{1};

// How much of a body a send may hold before it takes a sending slot (feedbackSlots): a note
// and a page address fit. Each user has one send under way at most, so what sends hold
// without a slot is bounded by the people the owner shares with.
inline constexpr size_t feedbackSlotAfter = 64 * 1024;

// When a body whose first bytes came at first falls behind the pace, having brought received
// bytes: the read deadline of its next bytes.
template <class TimePoint>
TimePoint feedbackPaceDue(TimePoint first, size_t received) {
  return first + feedbackGrace +
         std::chrono::duration_cast<typename TimePoint::duration>(
             std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(minFeedbackRate)));
}

class sharingHost;
struct App;
struct caller;

// "/__zantrobel/feedback" of the front door, for the app's owner or a guest: answered completely.
void handleFeedback(sharingHost& d, httpx::ResponseWriter& w, httpx::Request& r, const caller& c, const App& app);

// The process's limiter, which the front door's feedback handler uses.
feedbackLimiter& limiter();

// At most a fixed number of holders at once; one more is turned away at once, not queued.
class feedbackSlots {
 public:
  // A taken slot, given back when it is destroyed or reset; empty when none was free.
  class slot {
   public:
    slot() = default;
    slot(slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    slot& operator=(slot&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~slot() { reset(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void reset();

   private:
    friend class feedbackSlots;
    explicit slot(feedbackSlots* owner) : owner_(owner) {}
    feedbackSlots* owner_ = nullptr;
  };

  explicit feedbackSlots(int n) : n_(n) {}
  feedbackSlots(const feedbackSlots&) = delete;
  feedbackSlots& operator=(const feedbackSlots&) = delete;

  // One of the n slots, or an empty one when all are taken. Never blocks.
  slot tryTake();
  int taken() const { return taken_.load(); }

 private:
  const int n_;
  std::atomic<int> taken_{0};
};

// How many guests' feedback sends of the whole process may be under way at once, from their
// body's first bytes to the answer: as many as fit in 64 MiB (two), but at least one. Computed
// once. The owner's sends have a slot of their own besides (ownerFeedbackSending), so guests
// who fill these never keep the owner's feedback out.
int feedbackSendsAtOnce();

// The process's feedbackSendsAtOnce() slots for guests' sends, and the one slot of the owner's.
feedbackSlots& feedbackSending();
feedbackSlots& ownerFeedbackSending();

// The item's screenshot file in the state directory's "feedback" folder, or none when the item
// names none or a name that isn't a plain file name of that folder (a path separator, a leading
// ".").
std::optional<std::string> screenshotPath(const std::string& stateDir, const Feedback& fb);

// The items of the state directory's sharing.json newest first, of one app unless app is
// empty, at most limit of them when limit > 0; a missing file has none, a damaged one is
// loadSharingState's error. No lock: the daemon replaces the file atomically.
base::Result<std::vector<Feedback>> readFeedback(const std::string& stateDir, const std::string& app, int64_t limit);

}  // namespace connector
