// Evaluated before the page's entry module, which then leaves the start to the harness.
(globalThis as { __pelnixHarness?: boolean }).__pelnixHarness = true;
