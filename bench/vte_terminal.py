#!/usr/bin/env python3
"""The reference terminal of terminal_bench: a GTK window with a VTE terminal running the command
line given as arguments (`ssh -tt ...` into the benchmark's server).

Driven through standard input and output, one line each:
  prompt TEXT       sets the shell's prompt to TEXT and waits for it; answers "ready"
  run MARKER CMD    types CMD and Enter; answers "done MS" once a line equal to MARKER is at the
                    cursor and has been drawn (MS from typing to that frame)
  interrupt CMD     types CMD and Enter, sends Ctrl+C a second later; answers "done MS" once the
                    prompt is back at the cursor and drawn (MS from Ctrl+C to that frame)
  quit
"""
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Vte", "2.91")
from gi.repository import GLib, Gtk, Vte  # noqa: E402


class Driver:
    def __init__(self, argv):
        self.window = Gtk.Window(title="vte reference")
        self.window.set_default_size(1200, 780)
        self.term = Vte.Terminal()
        self.term.set_scrollback_lines(10000)
        self.window.add(self.term)
        self.window.show_all()
        self.term.spawn_async(Vte.PtyFlags.DEFAULT, None, argv, None, GLib.SpawnFlags.SEARCH_PATH, None, None, -1,
                              None, None, None)
        self.term.connect("contents-changed", self.on_changed)
        self.painted = None  # the frame clock's after-paint handler while one is awaited
        self.waiting_for = None  # the line that ends the current step
        self.drawn = False
        self.t0 = 0.0
        self.prompt = None
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                          self.on_command)

    def cursor_lines(self):
        col, row = self.term.get_cursor_position()
        text, _ = self.term.get_text_range(max(0, row - 2), 0, row, self.term.get_column_count() - 1)
        return [line.rstrip() for line in (text or "").split("\n")]

    def type(self, text):
        self.term.feed_child(text.encode())

    def expect(self, line):
        self.waiting_for = line
        self.drawn = False

    def on_changed(self, _term):
        if self.waiting_for is None or self.drawn:
            return
        lines = self.cursor_lines()
        if self.waiting_for in lines:
            self.drawn = True  # the next frame shows it
            clock = self.term.get_frame_clock()
            self.painted = (clock, clock.connect("after-paint", self.on_painted))
            self.term.queue_draw()

    def on_painted(self, _clock):
        clock, handler = self.painted
        clock.disconnect(handler)
        self.painted = None
        self.waiting_for = None
        self.answer("done %.1f" % ((time.monotonic() - self.t0) * 1000))

    def answer(self, text):
        print(text, flush=True)

    def on_command(self, source, condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        verb, _, rest = line.rstrip("\n").partition(" ")
        if verb == "prompt":
            self.prompt = rest
            self.t0 = time.monotonic()
            self.expect(rest.rstrip())
            self.type("PS1='%s'\n" % rest)
        elif verb == "run":
            marker, _, cmd = rest.partition(" ")
            self.t0 = time.monotonic()
            self.expect(marker)
            self.type(cmd + "\n")
        elif verb == "interrupt":
            self.type(rest + "\n")

            def interrupt():
                self.t0 = time.monotonic()
                self.expect(self.prompt.rstrip())
                self.type("\x03")
                return False

            GLib.timeout_add(1000, interrupt)
        elif verb == "quit":
            Gtk.main_quit()
            return False
        return True


if __name__ == "__main__":
    Driver(sys.argv[1:])
    print("started", flush=True)
    Gtk.main()
