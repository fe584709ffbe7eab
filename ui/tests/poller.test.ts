import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { Poller } from "../src/state/poller";
import { deferred, ManualTimer, settle } from "./support";

function counting(timer: ManualTimer) {
  const runs: { at: number; finish: () => void }[] = [];
  const task = () => {
    const d = deferred<void>();
    runs.push({ at: timer.now(), finish: () => d.resolve() });
    return d.promise;
  };
  return { runs, task };
}

describe("Poller", () => {
  it("waits the interval after each run has finished, however long it took", async () => {
    const timer = new ManualTimer();
    const { runs, task } = counting(timer);
    const start = timer.now();
    const poller = new Poller(task, 1700, timer);
    poller.start();
    assert.equal(runs.length, 1);
    await timer.advance(5000); // the first run is still under way: nothing overlaps it
    assert.equal(runs.length, 1);
    runs[0]!.finish();
    await timer.advance(1699);
    assert.equal(runs.length, 1);
    await timer.advance(1);
    assert.equal(runs.length, 2);
    assert.equal(runs[1]!.at - start, 5000 + 1700);
  });

  it("a run asked for during a run follows right after it, once", async () => {
    const timer = new ManualTimer();
    const { runs, task } = counting(timer);
    const poller = new Poller(task, 1700, timer);
    poller.start();
    poller.runNow();
    poller.runNow();
    runs[0]!.finish();
    await settle();
    assert.equal(runs.length, 2);
    runs[1]!.finish();
    await settle();
    assert.equal(runs.length, 2);
    assert.deepEqual(timer.scheduled, [1700]);
  });

  it("a run asked for while waiting starts at once and restarts the wait", async () => {
    const timer = new ManualTimer();
    const { runs, task } = counting(timer);
    const poller = new Poller(task, 1700, timer);
    poller.start();
    runs[0]!.finish();
    await timer.advance(1000);
    poller.runNow();
    assert.equal(runs.length, 2);
    assert.deepEqual(timer.scheduled, []);
    runs[1]!.finish();
    await settle();
    assert.deepEqual(timer.scheduled, [1700]);
  });

  it("keeps going after a failed run and stops for good when stopped", async () => {
    const timer = new ManualTimer();
    let calls = 0;
    const poller = new Poller(
      async () => {
        calls += 1;
        throw new Error("boom");
      },
      1700,
      timer,
    );
    poller.start();
    await timer.advance(1700);
    assert.equal(calls, 2);
    poller.stop();
    await timer.advance(10_000);
    assert.equal(calls, 2);
    assert.deepEqual(timer.scheduled, []);
  });
});
