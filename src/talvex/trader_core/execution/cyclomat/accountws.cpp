// The account-update listener: one connection to the backend's per-account
// socket (/ws/account_updates/me) for as long as the engine runs. Every
// "ACCOUNT_UPDATE" with a new cash balance overwrites the books' cash and
// saves the paper account at once, as every fill does; a lost connection is
// opened again after a back-off that doubles up to 30 seconds.
//
// The token and the account id travel percent-encoded in the URL's query; the
// token never appears in a console line, an error text or a log record.
#include "engine.hpp"

#include "core/consolefmt.hpp"
#include "core/redact.hpp"
#include "rt/mapget.hpp"
#include "rt/pyco.hpp"
#include "rt/redacting_logger.hpp"

#include <algorithm>
#include <cmath>

namespace talvex::cyclomat {

namespace {

constexpr int kPingInterval = 30;          // seconds between keep-alive pings
constexpr double kReceiveWait = 60.0;      // longest wait for one message
constexpr double kFirstBackoff = 1.0;      // seconds
constexpr double kLongestBackoff = 30.0;   // seconds
constexpr const char *kEvent = "ACCOUNT_UPDATE";

nb::object asyncio() { return G.get("asyncio"); }

std::string quoted(nb::handle value) {
    return str_of(rt::import("urllib.parse").attr("quote")(nb::str(value), "safe"_a = ""));
}

// ws(s)://<backend without trailing "/">/ws/account_updates/me?token=..&account_id=..
std::string account_url(nb::handle config) {
    nb::object base_v = config.attr("backend_url");
    std::string base = base_v.is_none() ? std::string() : str_of(base_v);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.rfind("https://", 0) == 0)
        base = "wss://" + base.substr(8);
    else if (base.rfind("http://", 0) == 0)
        base = "ws://" + base.substr(7);
    return base + "/ws/account_updates/me?token=" + quoted(config.attr("api_token")) +
           "&account_id=" + quoted(config.attr("account_id"));
}

// The new cash balance of an update, or false when the update carries none
// (absent, null, a flag, empty text, not finite). Text that spells no number
// raises, as a broken message of the connection.
bool new_cash_of(nb::handle value, double &out) {
    if (!value.is_valid() || value.is_none() || PyBool_Check(value.ptr())) return false;
    if (PyUnicode_Check(value.ptr()) && !truthy(value.attr("strip")())) return false;
    out = to_float(value);
    return std::isfinite(out);
}

// One message of the socket. Raises for a message that breaks the connection
// (an update whose cash is no number, a failing cash overwrite).
void handle_message(nb::handle self, nb::handle message) {
    if (message.is_none()) return;
    nb::object data;
    try {
        data = G.get("json").attr("loads")(message);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return;  // not JSON
    }
    if (!PyDict_Check(data.ptr())) return;
    nb::object event = rt::mapping_get(data, "event", nb::none());
    if (!PyUnicode_Check(event.ptr()) || str_of(event) != kEvent) return;
    nb::object raw = rt::mapping_get(data, "new_cash", nb::none());
    double cash = 0.0;
    if (!new_cash_of(raw, cash)) {
        log_line("⚠️ ACCOUNT_UPDATE ignored: no usable new_cash (" + str_of(nb::repr(raw)) + "); cash left unchanged");
        return;
    }
    self.attr("portfolio").attr("overwrite_cash")(cash);
    save_paper_account(self);
    log_line("💰 ACCOUNT_UPDATE received | new_cash=" + core::consolefmt::grouped_whole(cash));
}

bool is_set(nb::handle event) { return truthy(event.attr("is_set")()); }

rt::CoroNone account_update_listener_loop(nb::object self) {
    rt::Local stop = self.attr("_account_update_stop_event");
    if (stop.is_none()) {
        stop = asyncio().attr("Event")();
        nb::setattr(self, "_account_update_stop_event", stop);
    }
    std::string url, token_text, token_quoted, account_text;
    {
        nb::object config = self.attr("config");
        url = account_url(config);
        nb::object token = config.attr("api_token");
        token_text = token.is_none() ? std::string() : str_of(token);
        token_quoted = token.is_none() ? std::string() : quoted(token);
        account_text = str_of(config.attr("account_id"));
    }
    rt::Local websockets = rt::import("websockets");
    double backoff = kFirstBackoff;

    while (!is_set(stop)) {
        rt::Outcome failure;  // what ended this attempt
        rt::Local ws;
        rt::Outcome opened;
        try {
            nb::object connecting = websockets.attr("connect")(text(url), "ping_interval"_a = kPingInterval,
                                                               "logger"_a = rt::redacting_logger(kModule, nb::object(self.attr("config").attr("api_token"))));
            opened = co_await rt::try_await(std::move(connecting));
        } catch (nb::python_error &) {
            opened = rt::Outcome::caught();
        }
        if (opened.cancelled()) co_return;
        if (opened.failed()) {
            if (!opened.matches(PyExc_Exception)) opened.rethrow();
            failure = opened;
        } else {
            ws = opened.value();
            backoff = kFirstBackoff;
            log_line("🔔 ACCOUNT_UPDATE listener connected | account_id=" + account_text);
            bool cancelled = false;
            while (!failure.failed() && !is_set(stop)) {
                rt::Outcome got;
                try {
                    nb::object waiting = asyncio().attr("wait_for")(ws.attr("recv")(), "timeout"_a = kReceiveWait);
                    got = co_await rt::try_await(std::move(waiting));
                } catch (nb::python_error &) {
                    got = rt::Outcome::caught();
                }
                if (got.cancelled()) {
                    cancelled = true;
                    break;
                }
                if (got.failed() && !got.matches(PyExc_Exception)) got.rethrow();
                if (got.matches(asyncio().attr("TimeoutError"))) continue;
                if (got.failed()) {
                    failure = got;
                    break;
                }
                try {
                    handle_message(self, got.value());
                } catch (nb::python_error &) {
                    failure = rt::Outcome::caught();
                }
            }
            rt::Outcome closed;
            try {
                nb::object closing = ws.attr("close")();
                closed = co_await rt::try_await(std::move(closing));
            } catch (nb::python_error &) {
                closed = rt::Outcome::caught();
            }
            if (cancelled || closed.cancelled()) co_return;
            if (failure.failed() && !failure.matches(PyExc_Exception)) failure.rethrow();
            if (!failure.failed() && closed.failed()) {
                if (!closed.matches(PyExc_Exception)) closed.rethrow();
                failure = closed;
            }
            if (!failure.failed()) break;  // stopped: a normal close
        }
        if (is_set(stop)) break;
        std::string reason = core::redact::without(
            core::redact::without(str_of(failure.error()), token_text), token_quoted);
        log_line("⚠️ ACCOUNT_UPDATE listener error: " + reason + ". Reconnecting in " + fmt(backoff, ".1f") + "s");
        nb::object pause = asyncio().attr("sleep")(backoff);
        co_await rt::await(std::move(pause));
        backoff = std::min(backoff * 2.0, kLongestBackoff);
    }
}

}  // namespace

void save_paper_account(nb::handle self) {
    nb::object manager = rt::getattr_or(self, "account_manager", nb::none());
    if (manager.is_none()) return;
    try {
        nb::object summary = self.attr(CYCLOMAT_KEY("portfolio")).attr(CYCLOMAT_KEY("get_summary"))();
        manager.attr(CYCLOMAT_KEY("save_account"))("cash"_a = to_float(summary.attr("cash")),
                                                   "positions"_a = account_positions(summary.attr("positions")),
                                                   "equity"_a = to_float(summary.attr("equity")));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;  // the save reports its own write failures
        log_line("⚠️ Could not save the paper account: " + str_of(e.value()));
    }
}

CYCLOMAT_MEMBERS(account_ws_members) {
    members.coroutine("_account_update_listener_loop",
                      "Listen to the backend's account updates (/ws/account_updates/me) until the account-update "
                      "stop event is set: each \"ACCOUNT_UPDATE\" overwrites the books' cash and saves the paper "
                      "account; a lost connection is opened again after a back-off of 1 to 30 seconds.",
                      account_update_listener_loop);
}

}  // namespace talvex::cyclomat
