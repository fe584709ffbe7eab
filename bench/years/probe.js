// What the runner (bench/years/run.py) puts into the page through WebDriver: a frame clock and
// recorders that read the page once per frame, and a timer on the page's sync calls. Times are
// wall-clock milliseconds (performance.timeOrigin + performance.now()), which the runner maps to
// its own clock. Running it again keeps the recorders that are there.
(() => {
  if (window.__bench) return window.__bench.frames;
  const wall = () => performance.timeOrigin + performance.now();
  const bench = {
    frames: 0,
    last: 0,
    // Gaps between frames over 50 ms, [end, length], since the last reset; and the largest.
    gaps: [],
    maxGap: 0,
    // name -> { read, series: [[time, value], ...] }: `read` runs at every frame, and a value
    // is kept when it differs from the one before.
    tracks: {},
    // The page's sync calls: [start, milliseconds to the answer, characters of the answer].
    polls: [],
    // Its history reads ("messages"): [start, milliseconds to the answer, arguments' text].
    reads: [],
    // The page's JSON.parse calls on texts over 100,000 characters: [start, milliseconds, length].
    parses: [],
    // What the page did lately, [start, kind, milliseconds, detail], and for each frame gap over
    // 50 ms since the last reset: [end, length, what the page did in it and 200 ms before].
    events: [],
    longGaps: [],
  };
  // A kind of work, timed from `start` to now.
  const note = (kind, start, detail) => {
    bench.events.push([start, kind, wall() - start, detail]);
    if (bench.events.length > 4000) bench.events.splice(0, 2000);
  };
  // Work that goes on after a callback in the same task (promise reactions, Preact's renders
  // and layout effects): timed to the next task.
  const noteTask = (kind, start, detail) => setTimeout(() => note(kind + " (to the next task)", start, detail), 0);
  // The callbacks the page's timeline and pictures run on, wrapped before the page makes them.
  const timedCallback = (Base, kind, describe) =>
    Base &&
    class extends Base {
      constructor(callback, options) {
        super((entries, observer) => {
          const start = wall();
          try {
            callback(entries, observer);
          } finally {
            const detail = describe(entries);
            note(kind, start, detail);
            noteTask(kind, start, detail);
          }
        }, options);
      }
    };
  window.IntersectionObserver = timedCallback(window.IntersectionObserver, "intersection", (entries) =>
    entries.length + " entries, " + entries.filter((e) => e.isIntersecting).length + " near");
  window.ResizeObserver = timedCallback(window.ResizeObserver, "resize", (entries) => entries.length + " entries");
  const PageWorker = window.Worker;
  bench.workers = [];
  if (PageWorker) window.Worker = class extends PageWorker {
    constructor(url, options) {
      super(url, options);
      bench.workers.push(this);
    }
    set onmessage(handler) {
      super.onmessage = (event) => {
        const start = wall();
        try {
          handler(event);
        } finally {
          note("worker answer", start);
          noteTask("worker answer", start);
        }
      };
    }
    get onmessage() {
      return super.onmessage;
    }
  };
  const pageFetch = window.fetch;
  window.fetch = function (url, init) {
    const start = wall();
    const answer = pageFetch.call(this, url, init);
    answer.then((r) => note("fetch", start, String(url).slice(-12) + " " + r.status), () => note("fetch", start, "failed"));
    return answer;
  };
  const blob = Response.prototype.blob;
  Response.prototype.blob = function () {
    const start = wall();
    const read = blob.call(this);
    read.then((b) => noteTask("blob", start, b.size), () => {});
    return read;
  };
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    if (typeof text !== "string" || text.length <= 100000) return parse.call(JSON, text, reviver);
    const start = wall();
    try {
      return parse.call(JSON, text, reviver);
    } finally {
      bench.parses.push([start, wall() - start, text.length]);
    }
  };
  const frame = () => {
    const now = wall();
    if (bench.last) {
      const gap = now - bench.last;
      if (gap > bench.maxGap) bench.maxGap = gap;
      if (gap > 50) bench.gaps.push([now, gap]);
      if (gap > 50) bench.longGaps.push([now, gap, bench.events.filter((e) => e[0] + e[2] >= now - gap - 200)]);
    }
    bench.last = now;
    bench.frames++;
    for (const track of Object.values(bench.tracks)) {
      let value;
      try {
        value = track.read();
      } catch (error) {
        value = "error: " + error;
      }
      const series = track.series;
      if (series.length === 0 || series[series.length - 1][1] !== value) series.push([now, value]);
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  // `read` comes as a function from the runner's script (the page's policy allows no eval).
  bench.track = (name, read) => {
    bench.tracks[name] = { read, series: [] };
  };
  bench.untrack = (name) => {
    const track = bench.tracks[name];
    delete bench.tracks[name];
    return track ? track.series : [];
  };
  bench.resetGaps = () => {
    bench.maxGap = 0;
    bench.gaps = [];
    bench.longGaps = [];
  };
  bench.now = wall;
  // The element itself when it scrolls, else its nearest ancestor that does (or the viewport).
  bench.scroller = (el) => {
    for (let p = el; p; p = p.parentElement) {
      if (/(auto|scroll)/.test(getComputedStyle(p).overflowY) && p.scrollHeight > p.clientHeight) return p;
    }
    return document.scrollingElement;
  };
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    const s = bench.scroller(el.parentElement);
    const box = s === document.scrollingElement ? { top: 0, bottom: innerHeight } : s.getBoundingClientRect();
    return { r, top: Math.max(r.top, box.top), bottom: Math.min(r.bottom, box.bottom) };
  };
  // The centre of what is on screen of the first element matching `css` (of all of it when
  // `whole`), in the window's coordinates; null when it is not there or not (wholly) on screen.
  bench.point = (css, whole) => {
    const el = document.querySelector(css);
    if (!el) return null;
    const v = visible(el);
    if (v.r.height === 0 || v.bottom - v.top < (whole ? v.r.height - 1 : 8)) return null;
    return [Math.round(v.r.left + v.r.width / 2), Math.round((v.top + v.bottom) / 2)];
  };
  // The conversations whose rows are wholly on screen, top to bottom.
  bench.rowsOnScreen = () =>
    Array.from(document.querySelectorAll("[data-test=conversation-row]"))
      .filter((el) => {
        const v = visible(el);
        return v.r.height > 0 && v.bottom - v.top >= v.r.height - 1;
      })
      .map((el) => el.dataset.conversation);
  // The answers of the sync command, timed from the call to its answer's text.
  const handler = window.webkit.messageHandlers.pelnix;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    const start = wall();
    const answer = post(message);
    const name = message && message.name;
    if (name === "sync") {
      answer.then((text) => bench.polls.push([start, wall() - start, typeof text === "string" ? text.length : -1]), () => {});
    } else if (name === "messages") {
      const entry = [start, null, String(message.args)];
      bench.reads.push(entry);
      const done = () => {
        entry[1] = wall() - start;
        noteTask("messages answer", wall(), entry[2]);
      };
      answer.then(done, done);
    }
    return answer;
  };
  window.__bench = bench;
  return 0;
})();
