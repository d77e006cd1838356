import { describe, expect, it } from 'vitest';
import { softwareRenderer } from './renderer';

describe('softwareRenderer', () => {
  it.each([
    ['llvmpipe (LLVM 19.1.7, 256 bits)', true],
    ['Mesa/X.org, llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['softpipe', true],
    ['Google SwiftShader', true],
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)', true],
    ['Software Rasterizer', true],
    ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', false],
    ['AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)', false],
    ['NVIDIA GeForce RTX 3060/PCIe/SSE2', false],
    ['Apple M1', false],
  ])('%s: %s', (name, software) => {
    expect(softwareRenderer(name)).toBe(software);
  });
});
