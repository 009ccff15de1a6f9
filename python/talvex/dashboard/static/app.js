// Live view of one paper run: reads /api/state once, then follows /api/events
// (server-sent events carrying the whole state); falls back to polling the JSON
// route while the event stream is down.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const money = new Intl.NumberFormat("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const qtyFmt = new Intl.NumberFormat("en-US", { maximumFractionDigits: 4 });
  const pktClock = new Intl.DateTimeFormat("en-GB", {
    timeZone: "Asia/Karachi", hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
  const pktStamp = new Intl.DateTimeFormat("en-GB", {
    timeZone: "Asia/Karachi", year: "numeric", month: "2-digit", day: "2-digit",
    hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
  let latest = null;
  let pollTimer = null;

  function num(v) { return typeof v === "number" && isFinite(v) ? v : null; }
  function fmtMoney(v) { v = num(v); return v === null ? "\u2013" : money.format(v); }
  function fmtSigned(v, suffix) {
    v = num(v);
    if (v === null) return "\u2013";
    return (v > 0 ? "+" : "") + money.format(v) + (suffix || "");
  }
  function tone(el, v) {
    el.classList.remove("up", "down");
    v = num(v);
    if (v !== null && v > 0) el.classList.add("up");
    if (v !== null && v < 0) el.classList.add("down");
  }
  function fmtTime(text) {
    if (!text) return "";
    const d = new Date(text);
    return isNaN(d.getTime()) ? String(text) : pktStamp.format(d);
  }
  function cell(row, text, cls) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }

  // Each figure also carries its exact value (empty when missing) for scripts
  // that read the page.
  function figure(id, v, text) {
    const el = $(id);
    el.textContent = text;
    el.dataset.value = num(v) === null ? "" : String(v);
    return el;
  }

  function renderFigures(s) {
    figure("equity", s.equity, fmtMoney(s.equity));
    figure("cash", s.cash, fmtMoney(s.cash));
    figure("positions-value", s.positions_value, fmtMoney(s.positions_value));
    tone(figure("pnl", s.pnl, fmtSigned(s.pnl)), s.pnl);
    tone(figure("return", s.return_pct, fmtSigned(s.return_pct, " %")), s.return_pct);
  }

  function renderHeader(s) {
    const bot = s.bot || {};
    $("bot-id").textContent = bot.id || "";
    $("symbols").textContent = (bot.symbols || []).join(" \u00b7 ");
    const st = $("status");
    const status = String(s.status || "waiting");
    st.textContent = status;
    st.className = "status status-" + status.replace(/[^a-z_]/gi, "");
    const cycle = s.last_cycle && s.last_cycle.timestamp;
    $("last-cycle").textContent = cycle ? fmtTime(cycle) : "never";
    $("updated").textContent = s.updated_at ? fmtTime(s.updated_at) : "never";
    document.title = "talvex \u00b7 " + (bot.id || "") + " \u00b7 " + fmtMoney(s.equity);
  }

  function renderPositions(s) {
    const body = $("positions").querySelector("tbody");
    body.replaceChildren();
    const prices = s.prices || {};
    const rows = (s.positions || []).filter((p) => num(p.qty ?? p.quantity) !== 0);
    for (const p of rows) {
      const tr = document.createElement("tr");
      const qty = num(p.qty ?? p.quantity);
      const mark = num(p.market_price ?? p.current_price ?? prices[p.symbol]);
      const value = num(p.market_value) ?? (qty !== null && mark !== null ? qty * mark : null);
      cell(tr, p.symbol || "");
      cell(tr, qty === null ? "" : qtyFmt.format(qty), "num");
      cell(tr, fmtMoney(p.avg_cost), "num");
      cell(tr, fmtMoney(mark), "num");
      cell(tr, fmtMoney(value), "num");
      const u = cell(tr, fmtSigned(p.unrealized_pnl), "num");
      tone(u, p.unrealized_pnl);
      tr.dataset.symbol = p.symbol || "";
      tr.dataset.qty = qty === null ? "" : String(qty);
      tr.dataset.mark = mark === null ? "" : String(mark);
      body.appendChild(tr);
    }
    $("positions-empty").classList.toggle("hidden", rows.length > 0);
  }

  function renderTrades(s) {
    const body = $("trades").querySelector("tbody");
    body.replaceChildren();
    const trades = (s.trades || []).slice(0, 25);
    for (const t of trades) {
      const tr = document.createElement("tr");
      const qty = Number(t.quantity);
      cell(tr, fmtTime(t.timestamp || t.ts));
      cell(tr, t.symbol || "");
      cell(tr, t.side || "", "side-" + String(t.side || "").toUpperCase());
      cell(tr, isFinite(qty) ? qtyFmt.format(qty) : String(t.quantity ?? ""), "num");
      cell(tr, fmtMoney(Number(t.execution_price ?? t.price)), "num");
      const pnl = Number(t.pnl_realized ?? t.realized_pnl);
      const r = cell(tr, isFinite(pnl) ? fmtSigned(pnl) : "", "num");
      tone(r, pnl);
      if (t.id !== undefined && t.id !== null) tr.dataset.id = String(t.id);
      body.appendChild(tr);
    }
    $("trades-empty").classList.toggle("hidden", trades.length > 0);
  }

  function renderError(s) {
    const el = $("last-error");
    const e = s.last_error;
    if (e && e.message) {
      el.className = "error-some";
      el.textContent = (e.timestamp ? fmtTime(e.timestamp) + "  " : "") + e.message;
    } else {
      el.className = "error-none";
      el.textContent = "None.";
    }
  }

  function renderChart(s) {
    const canvas = $("equity-chart");
    const points = (s.equity_history || [])
      .map((p) => ({ t: Date.parse(p.timestamp), v: num(p.equity) }))
      .filter((p) => p.v !== null && !isNaN(p.t));
    $("chart-empty").classList.toggle("hidden", points.length > 0);
    const ratio = window.devicePixelRatio || 1;
    const w = canvas.clientWidth || 1000, h = canvas.clientHeight || 260;
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
    const ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    if (!points.length) return;
    const padL = 90, padR = 12, padT = 10, padB = 26;
    let lo = Math.min(...points.map((p) => p.v)), hi = Math.max(...points.map((p) => p.v));
    if (hi - lo < 1e-9) { hi += 1; lo -= 1; }
    const margin = (hi - lo) * 0.08; hi += margin; lo -= margin;
    const t0 = points[0].t, t1 = points[points.length - 1].t;
    const x = (i, t) => padL + (t1 > t0 ? (t - t0) / (t1 - t0) : i / Math.max(points.length - 1, 1)) * (w - padL - padR);
    const y = (v) => padT + (hi - v) / (hi - lo) * (h - padT - padB);
    ctx.font = "11px system-ui, sans-serif";
    ctx.fillStyle = "#8592a1";
    ctx.strokeStyle = "#27303a";
    ctx.lineWidth = 1;
    for (let k = 0; k <= 4; k++) {
      const v = lo + (hi - lo) * k / 4, yy = Math.round(y(v)) + 0.5;
      ctx.beginPath(); ctx.moveTo(padL, yy); ctx.lineTo(w - padR, yy); ctx.stroke();
      ctx.textAlign = "right"; ctx.textBaseline = "middle";
      ctx.fillText(money.format(v), padL - 8, yy);
    }
    ctx.textAlign = "left"; ctx.textBaseline = "top";
    ctx.fillText(fmtTime(new Date(t0).toISOString()), padL, h - padB + 8);
    ctx.textAlign = "right";
    ctx.fillText(fmtTime(new Date(t1).toISOString()), w - padR, h - padB + 8);
    const up = points[points.length - 1].v >= points[0].v;
    const grad = ctx.createLinearGradient(0, padT, 0, h - padB);
    grad.addColorStop(0, up ? "rgba(63,185,122,0.35)" : "rgba(229,96,91,0.35)");
    grad.addColorStop(1, "rgba(0,0,0,0)");
    ctx.beginPath();
    points.forEach((p, i) => (i ? ctx.lineTo(x(i, p.t), y(p.v)) : ctx.moveTo(x(i, p.t), y(p.v))));
    ctx.strokeStyle = up ? "#3fb97a" : "#e5605b";
    ctx.lineWidth = 2;
    ctx.stroke();
    ctx.lineTo(x(points.length - 1, t1), h - padB);
    ctx.lineTo(x(0, t0), h - padB);
    ctx.closePath();
    ctx.fillStyle = grad;
    ctx.fill();
  }

  function render(s) {
    latest = s;
    renderHeader(s);
    renderFigures(s);
    renderPositions(s);
    renderTrades(s);
    renderError(s);
    renderChart(s);
    document.body.dataset.version = String(s.version ?? "");
  }

  function poll() {
    fetch("/api/state", { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : Promise.reject(r.status)))
      .then(render)
      .catch(() => {});
  }

  function setLink(up) {
    const el = $("link");
    el.className = "link " + (up ? "link-up" : "link-down");
    if (up && pollTimer) { clearInterval(pollTimer); pollTimer = null; }
    if (!up && !pollTimer) pollTimer = setInterval(poll, 3000);
  }

  function follow() {
    if (!window.EventSource) { setLink(false); return; }
    const source = new EventSource("/api/events");
    source.addEventListener("state", (ev) => {
      try { render(JSON.parse(ev.data)); } catch (e) { /* keep the last good view */ }
    });
    source.onopen = () => setLink(true);
    source.onerror = () => setLink(false);  // EventSource reconnects by itself
  }

  function tick() { $("clock-pkt").textContent = pktClock.format(new Date()); }

  tick();
  setInterval(tick, 1000);
  window.addEventListener("resize", () => latest && renderChart(latest));
  poll();
  follow();
})();
