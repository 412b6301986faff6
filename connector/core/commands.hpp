#pragma once
// controlCommands: the one table of the control socket's commands. Each entry names the command
// (its request record's `cmd`), how long its reply may take, and its handler, which gets the
// request decoded into its own record and fills the reply. The daemon and the sharing commands
// register into it; nothing else lists command names.
//
// Adding a command: a request record in control.hpp (its `cmd`, members, encode and decode), the
// members its reply fills in controlReply when it has any, and one add() with the handler beside
// the others of its layer (daemonCommands, addSharingCommands). The control tests' golden table
// must then hold the command's request and reply: it fails for a command it doesn't name.
//
// Threading: filled once, then only read; find may be called from any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "connector/core/control.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace connector {

class controlCommands {
 public:
  // A decoded request ready to run: with the call's context (it ends at the call's deadline and
  // at the daemon's stop), filling the reply; a failure becomes the reply's error.
  using call = std::function<base::Status(const base::Context& ctx, controlReply& reply)>;

  struct command {
    std::string_view name;
    // How long the reply may take once the command starts; none: within the connection's own
    // deadline, counted from its arrival.
    std::optional<std::chrono::milliseconds> limit;
    // Fails for a request whose record can't be read from it: that one gets no reply.
    std::function<base::Result<call>(const controlRequest& req)> decode;
  };

  template <class R>
  using handler = std::function<base::Status(const base::Context& ctx, const R& req, controlReply& reply)>;

  // Registers R::cmd; a name registered twice is a programming error (it aborts).
  template <class R>
  void add(handler<R> h, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    insert(command{R::cmd, limit, [h = std::move(h)](const controlRequest& req) -> base::Result<call> {
                     auto r = req.as<R>();
                     if (!r) return base::fail(r.error());
                     return call([h, r = std::move(*r)](const base::Context& ctx, controlReply& reply) {
                       return h(ctx, r, reply);
                     });
                   }});
  }

  // The entry of a name, or null for one no entry has.
  const command* find(std::string_view name) const;
  const std::vector<command>& all() const { return commands_; }

 private:
  void insert(command c);

  std::vector<command> commands_;
};

}  // namespace connector
