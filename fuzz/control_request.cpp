// A control-socket exchange: the daemon frames the first JSON value of the stream, reads its
// command and decodes the command's request record from it; a command reads a controlReply the
// same way and picks the node statuses out of it.

#include "connector/core/control.hpp"
#include "connector/sharing/sharing.hpp"
#include "fuzz/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  size_t end = base::firstValueEnd(in, true);
  if (end == 0 || end == std::string_view::npos) return 0;
  auto v = base::parseJSON(in.substr(0, end));
  if (!v) return 0;
  if (auto req = connector::controlRequest::fromJSON(*v)) {
    // What a command sends must read back as the same request, whichever record reads it.
    auto roundTrip = [&]<class R>(R) {
      auto r = req->as<R>();
      if (!r) return;
      const base::Json sent = connector::requestJSON(*r);
      auto again = base::parseJSON(base::encodeCompact(sent));
      fuzz::check(again.has_value());
      auto back = connector::controlRequest::fromJSON(*again);
      fuzz::check(back.has_value());
      auto record = back->as<R>();
      fuzz::check(record && connector::requestJSON(*record) == sent);
    };
    roundTrip(connector::statusRequest{});
    roundTrip(connector::restartRequest{});
    roundTrip(connector::shareRequest{});
    roundTrip(connector::shareCancelRequest{});
    roundTrip(connector::revokeRequest{});
    roundTrip(connector::updateNowRequest{});
  }
  if (auto reply = connector::controlReply::fromJSON(*v)) {
    (void)connector::anchorNodes(reply->Apps);
    (void)base::encodeCompact(reply->toJSON());
  }
  return 0;
}
