// Flow control of a session's terminal output, the page's half. The native side reads on from
// the server only while the page keeps up: it stops once about 512 KiB of output waits for the
// page, and goes on when half of that has been taken in. The page therefore tells it, through
// `ssh_ack`, how many bytes of output the emulator has parsed so far. Acknowledgements are
// running totals (watermarks) sent each time another ACK_STEP bytes have been parsed: few
// messages, and a late or failed one is covered by the next.

/**
 * Parsed bytes between two acknowledgements. It must stay at or below half the native window,
 * so that what the page holds back can never keep the session from reading.
 */
export const ACK_STEP = 128 * 1024;

export class OutputAcks {
  private parsed = 0;
  private acked = 0;

  /** `send` delivers one watermark; it answers false when it cannot yet (no session id). */
  constructor(
    private readonly send: (parsed: number) => boolean,
    private readonly step = ACK_STEP,
  ) {}

  /** The emulator has parsed `bytes` more bytes of output. */
  parsedBytes(bytes: number): void {
    this.parsed += bytes;
    this.flush();
  }

  /** Sends the watermark if a step's worth is unacknowledged (again, after `send` could not). */
  flush(): void {
    if (this.parsed - this.acked < this.step) return;
    if (this.send(this.parsed)) this.acked = this.parsed;
  }
}
