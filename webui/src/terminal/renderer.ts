// Which WebGL implementations draw in software: on those the terminal uses the emulator's own
// (DOM) renderer, which measured faster there (see TerminalPane).

/** Whether a WebGL renderer string names a software rasteriser rather than a GPU. */
export function softwareRenderer(name: string): boolean {
  return /llvmpipe|softpipe|swiftshader|lavapipe|software|swrast/i.test(name);
}
