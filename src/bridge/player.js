(function () {
  "use strict";

  var DEFAULT_DURATION_MS = 300;
  var SCRUB_STEPS = 1000;

  function byId(id) {
    return document.getElementById(id);
  }
  function isNumber(v) {
    return typeof v === "number" && isFinite(v);
  }
  function isObject(v) {
    return v !== null && typeof v === "object" && !Array.isArray(v);
  }
  // A field as display text; missing, null and empty values read as "".
  function textOf(v) {
    return v === undefined || v === null ? "" : String(v);
  }
  function timeText(ms) {
    return (Math.max(0, ms) / 1000).toFixed(1) + "s";
  }

  // 32-bit FNV-1a over UTF-16 code units; the multiply by the prime is done as shifts so it stays exact.
  function fnv1a(s) {
    var h = 0x811c9dc5;
    for (var i = 0; i < s.length; i++) {
      h ^= s.charCodeAt(i);
      h += (h << 1) + (h << 4) + (h << 7) + (h << 8) + (h << 24);
    }
    return h >>> 0;
  }

  function readArtifact() {
    var el = byId("replay-data");
    var raw = el ? el.textContent : "";
    if (!raw || !raw.trim()) return { events: [] };
    try {
      return JSON.parse(raw);
    } catch (err) {
      return { events: [] };
    }
  }

  function selectorOf(ev) {
    return isObject(ev.target) ? textOf(ev.target.selector) : "";
  }
  function actionOf(ev) {
    return isObject(ev.source) ? textOf(ev.source.action) : "";
  }

  function prepare(ev, index) {
    var e = isObject(ev) ? ev : {};
    var start = isNumber(e.offsetMs) ? Math.max(0, e.offsetMs) : 0;
    var duration = isNumber(e.durationMs) ? Math.max(1, e.durationMs) : DEFAULT_DURATION_MS;
    var sequence = isNumber(e.sequence) ? e.sequence : 0;
    // The same event always lands on the same point of the stage.
    var key = [selectorOf(e), textOf(e.path), actionOf(e), textOf(e.kind), String(sequence)].join("|");
    return {
      index: index,
      start: start,
      duration: duration,
      end: start + duration,
      x: 7 + (fnv1a("x:" + key) % 86),
      y: 8 + (fnv1a("y:" + key) % 84),
      kind: textOf(e.kind),
      action: actionOf(e),
      selector: selectorOf(e),
      label: sequence ? String(sequence) : String(index + 1),
    };
  }

  var artifact = readArtifact();
  var source = isObject(artifact) && Array.isArray(artifact.events) ? artifact.events : [];
  var events = source.map(prepare);
  var total = events.reduce(function (m, e) {
    return Math.max(m, e.end);
  }, 0);

  var playButton = byId("playPause");
  var restartButton = byId("restart");
  var speedSelect = byId("speed");
  var scrubber = byId("scrubber");
  var timeNow = byId("timeNow");
  var list = byId("eventList");
  var cursor = byId("cursor");
  var pulse = byId("pulse");
  var callout = byId("callout");

  var playing = false;
  var speed = 1;
  var now = 0;
  var lastFrame = null;
  var frameHandle = null;
  var activeIndex = -1;
  var activeRow = null;
  var rows = [];

  byId("metaEvents").textContent = events.length + " events";
  byId("metaDuration").textContent = timeText(total);
  byId("timeEnd").textContent = timeText(total);

  function line(className, text) {
    var el = document.createElement("div");
    if (className) el.className = className;
    el.textContent = text;
    return el;
  }

  if (events.length === 0) {
    list.appendChild(line("empty", "No events available in this artifact."));
    callout.textContent = "No events available in this artifact.";
  } else {
    events.forEach(function (e) {
      var row = document.createElement("div");
      row.className = "event";
      row.setAttribute("data-index", String(e.index));
      var head = line("event-head", "");
      head.appendChild(line("", "#" + e.label));
      head.appendChild(line("kind-badge", e.kind || "event"));
      head.appendChild(line("event-time", timeText(e.start)));
      row.appendChild(head);
      row.appendChild(line("", "action: " + (e.action || "unknown")));
      row.appendChild(line("", "target: " + (e.selector || "(no selector)")));
      row.appendChild(line("", "duration: " + timeText(e.duration)));
      list.appendChild(row);
      rows.push(row);
    });
  }

  function activeFor(t) {
    var found = -1;
    for (var i = 0; i < events.length; i++) {
      if (events[i].start <= t) found = i;
    }
    if (found < 0 && events.length > 0) found = 0;
    return found;
  }

  function place(el, x, y) {
    el.style.left = x + "%";
    el.style.top = y + "%";
  }

  function refresh() {
    scrubber.value = String(Math.round((now / Math.max(1, total)) * SCRUB_STEPS));
    timeNow.textContent = timeText(now);
    var index = activeFor(now);
    if (index !== activeIndex) {
      if (activeRow) activeRow.classList.remove("active");
      activeRow = null;
      activeIndex = index;
      if (index >= 0) {
        var e = events[index];
        activeRow = rows[index];
        activeRow.classList.add("active");
        activeRow.scrollIntoView({ block: "nearest", inline: "nearest" });
        place(pulse, e.x, e.y);
        pulse.classList.remove("active");
        void pulse.offsetWidth; // restart the ring's animation
        pulse.classList.add("active");
        callout.textContent = [
          e.kind || "event",
          e.action || "unknown",
          e.selector || "(no selector)",
          timeText(e.duration),
        ].join(" | ");
      }
    }
    if (activeIndex < 0) return;
    var cur = events[activeIndex];
    var next = events[activeIndex + 1] || cur;
    var span = next.start - cur.start;
    if (span === 0) span = cur.duration;
    span = Math.max(1, span);
    var f = Math.min(1, Math.max(0, (now - cur.start) / span));
    place(cursor, cur.x + (next.x - cur.x) * f, cur.y + (next.y - cur.y) * f);
  }

  function setPlaying(on) {
    playing = on;
    playButton.textContent = on ? "Pause" : "Play";
    lastFrame = null;
    if (frameHandle !== null) {
      cancelAnimationFrame(frameHandle);
      frameHandle = null;
    }
    if (on) frameHandle = requestAnimationFrame(frame);
  }

  function frame(stamp) {
    frameHandle = null;
    if (!playing) return;
    if (lastFrame !== null) {
      now = Math.min(total, now + Math.max(0, stamp - lastFrame) * speed);
      refresh();
    }
    lastFrame = stamp;
    if (now >= total) {
      setPlaying(false);
      return;
    }
    frameHandle = requestAnimationFrame(frame);
  }

  function seek(t) {
    now = t;
    activeIndex = -1;
    refresh();
  }

  playButton.addEventListener("click", function () {
    if (events.length === 0) return;
    setPlaying(!playing);
  });
  restartButton.addEventListener("click", function () {
    seek(0);
  });
  speedSelect.addEventListener("change", function () {
    var v = Number(speedSelect.value);
    speed = isFinite(v) && v > 0 ? v : 1;
  });
  scrubber.addEventListener("input", function () {
    var v = Number(scrubber.value);
    if (!isFinite(v)) v = 0;
    v = Math.min(SCRUB_STEPS, Math.max(0, v));
    seek((total * v) / SCRUB_STEPS);
  });
  list.addEventListener("click", function (ev) {
    var row = ev.target && ev.target.closest ? ev.target.closest(".event") : null;
    if (!row) return;
    var index = Number(row.getAttribute("data-index"));
    if (!Number.isInteger(index) || index < 0 || index >= events.length) return;
    seek(events[index].start);
  });

  refresh();
  if (events.length > 0) place(cursor, events[0].x, events[0].y);
})();
