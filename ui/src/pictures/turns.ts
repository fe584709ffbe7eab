/**
 * Turns for reading and decoding pictures: at most `most` at once, and together at most `bytes`
 * of file, but always one (a file larger than that goes alone). Turns are given in the order
 * they were asked for.
 */
export class Turns {
  private running = 0;
  private runningBytes = 0;
  private readonly waiting: { bytes: number; go: () => void }[] = [];

  constructor(
    private readonly most: number,
    private readonly bytes: number,
  ) {}

  /** Waits for a turn for a file of `bytes`; the answer ends the turn. */
  async take(bytes: number): Promise<() => void> {
    if (this.waiting.length > 0 || !this.fits(bytes)) await new Promise<void>((go) => this.waiting.push({ bytes, go }));
    else this.start(bytes);
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.running -= 1;
      this.runningBytes -= bytes;
      this.next();
    };
  }

  private fits(bytes: number): boolean {
    return this.running === 0 || (this.running < this.most && this.runningBytes + bytes <= this.bytes);
  }

  private start(bytes: number) {
    this.running += 1;
    this.runningBytes += bytes;
  }

  private next() {
    for (let first = this.waiting[0]; first && this.fits(first.bytes); first = this.waiting[0]) {
      this.waiting.shift();
      this.start(first.bytes);
      first.go();
    }
  }
}
