// Backend state sync: reads the backend's record of the bot
// (GET <backend_url>/bots/<bot_id>/state), adjusts the ledger's cash to the
// backend's cash and takes the backend's equity as both equity baselines.
// Positions are only counted. Never raises: failures are printed.
#include "engine.hpp"

#include "core/consolefmt.hpp"
#include "rt/mapget.hpp"
#include "rt/sqlite.hpp"

#include <cmath>

namespace talvex::cyclomat {

namespace {

namespace cf = core::consolefmt;

constexpr double kTimeoutSeconds = 30.0;

// A backend amount the ledger can take: a finite real number (JSON true and
// false are not amounts). Invalid otherwise.
nb::object amount(nb::handle v) {
    if (v.is_none() || PyBool_Check(v.ptr())) return nb::object();
    double x = to_float(v);
    return std::isfinite(x) ? nb::object(nb::float_(x)) : nb::object();
}

// <backend_url without trailing "/">/bots/<bot id as one path segment>/state
nb::object state_url(nb::handle config, nb::handle bot_id) {
    std::string base = str_of(config.attr("backend_url"));
    while (!base.empty() && base.back() == '/') base.pop_back();
    nb::object quoted = rt::import("urllib.parse").attr("quote")(nb::str(bot_id), "safe"_a = "");
    return text(base + "/bots/" + str_of(quoted) + "/state");
}

// The state answer, or invalid after printing why there is none.
nb::object fetch_state(nb::handle client, nb::handle config, nb::handle bot_id) {
    try {
        nb::dict headers;
        headers["X-Talvex-Token"] = config.attr("api_token");
        headers["x-trading-mode"] = "live";
        nb::object response = client.attr("get")(state_url(config, bot_id), "headers"_a = headers);
        response.attr("raise_for_status")();
        return response.attr("json")();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("⚠️ Warning: Could not fetch state from backend: " + str_of(e.value()));
        log_line("Continuing with local initial cash");
    }
    return nb::object();
}

void apply_state(nb::handle self, nb::handle state) {
    nb::object portfolio = self.attr("portfolio");
    nb::object current = portfolio.attr("get_summary")();
    nb::object none = nb::none();
    nb::object given_cash = rt::mapping_get(state, "cash", none);
    nb::object backend_cash = amount(given_cash);
    nb::object given_equity = rt::mapping_get(state, "equity", none);
    nb::object backend_equity = given_equity.is_none() ? backend_cash : amount(given_equity);
    nb::object positions = rt::mapping_get(state, "positions", nb::list());

    double cash;
    if (backend_cash.is_valid()) {
        cash = to_float(backend_cash);
        double difference = cash - to_float(current.attr("cash"));
        if (std::fabs(difference) > 0.01) {
            portfolio.attr("apply_cash_adjustment")(nb::float_(difference));
            log_line("💰 Adjusted cash by " + cf::signed_grouped_whole(difference) + " to match backend");
        }
    } else {
        // Without an amount the ledger keeps its cash (a reset would lose it).
        cash = to_float(current.attr("cash"));
        log_line("⚠️ Backend state has no usable cash (" + str_of(nb::repr(given_cash)) +
                 "); ledger cash left unchanged");
    }
    double equity = backend_equity.is_valid() ? to_float(backend_equity) : to_float(current.attr("equity"));
    log_line("✅ Synced from backend: Equity=Rs." + cf::grouped_whole(equity) + ", Cash=Rs." + cf::grouped_whole(cash) +
             ", " + std::to_string(nb::len(positions)) + " position(s)");
    nb::setattr(self, "_initial_equity", nb::float_(equity));
    nb::setattr(self, "_session_start_equity", nb::float_(equity));
}

void sync_portfolio_from_backend(nb::handle self) {
    nb::object config = self.attr("config");
    if (truthy(config.attr("local_mode"))) {
        log_line("📁 Local mode: Skipping backend sync (using local files only)");
        return;
    }
    if (!truthy(config.attr("backend_url")) || !truthy(config.attr("api_token"))) {
        log_line("⚠️ Warning: No backend configured, skipping portfolio sync");
        return;
    }
    try {
        log_line("🔄 Syncing portfolio from backend state...");
        nb::object client_cls = rt::import("httpx").attr("Client");
        nb::object http = client_cls("timeout"_a = kTimeoutSeconds);
        nb::object state = rt::sqlite::with_context(
            http, [&](const nb::object &client) { return fetch_state(client, config, self.attr("bot_id")); });
        if (!state.is_valid()) return;
        apply_state(self, state);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log_line("⚠️ Warning: Failed to sync from backend: " + str_of(e.value()));
        log_line("Continuing with local state");
    }
}

}  // namespace

CYCLOMAT_MEMBERS(backend_sync_members) {
    members.method("_sync_portfolio_from_backend",
                   "Bring the ledger's cash and the equity baselines in line with the backend's bot state "
                   "(GET /bots/<bot_id>/state); positions are only counted. Failures are printed, never raised.",
                   {"self"}, 1, nb::tuple(), sync_portfolio_from_backend, "self"_a);
}

}  // namespace talvex::cyclomat
