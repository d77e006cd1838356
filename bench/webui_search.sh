#!/usr/bin/env bash
# Web UI search per keystroke over 10,000 connections (goal: under 16 ms). Needs webui/node_modules.
set -euo pipefail
cd "$(dirname "$0")/../webui"
exec npx --no-install vite-node bench/search.ts
