#!/usr/bin/env python3
"""The installer window as a screen reader meets it: through the AT-SPI registry, under Xvfb.

Run inside a D-Bus session of its own (dbus-run-session). Starts Xvfb, the accessibility bus
(at-spi-bus-launcher, which brings up the registry) and the window program, then plays the
actions given on the command line and prints, after each one, what a reader has then: one line
"<action>\t<role of the focused object>\t<its name>\t<its description>\t<what was heard>", where
"heard" lists, in order, the objects that took the focus and the name changes of the focused
object since the previous action ("focus:<role>:<name>" or "name:<role>:<name>", joined by
" | "). Lines starting with "#" are remarks. Exit status 0 once every action was played.

Actions:
  wait             nothing (what the window shows at start)
  press:NAME       the first action (Press, ShowMenu) of the shown object named NAME, as a
                   reader's user would
  step             one line to the engine's step FIFO: the scripted engine sends its next event
  key:NAME         a key through the registry's keyboard (XTest): Escape, Tab, ctrl+q, Return...
  inspect:NAME     the role, states, interfaces and actions of the shown object named NAME
  gone             waits for the window program to end; prints its exit status as the name
  decoration       the events sent so far by decorative objects (role image), as the heard list
"""
import os
import select
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

SETTLE_SECONDS = 0.4
WAIT_SECONDS = 10.0


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while select.select([read_end], [], [], 10)[0]:
        c = os.read(read_end, 1)
        if not c or c == b"\n":
            break
        number += c
    os.close(read_end)
    if not number:
        raise SystemExit("Xvfb did not start")
    return xvfb, ":" + number.decode()


class Reader:
    def __init__(self):
        self.heard = []
        self.last_event = time.monotonic()
        self.focus = None
        self.decoration = []
        self.listener = Atspi.EventListener.new(self.on_event)
        for kind in ("object:state-changed:focused", "object:state-changed:showing",
                     "object:property-change:accessible-name", "object:property-change:accessible-description"):
            self.listener.register(kind)

    def on_event(self, event):
        self.last_event = time.monotonic()
        try:
            source = event.source
            role = source.get_role_name()
            name = source.get_name() or ""
        except GLib.Error:
            return
        # Pictures and the texts that only label a control are out of the tree: whatever they
        # send, a reader hears about something it cannot find.
        if role == "image":
            self.decoration.append("%s:%s" % (event.type, name))
        if event.type.startswith("object:state-changed:focused"):
            if event.detail1 == 1:
                self.focus = source
                self.heard.append("focus:%s:%s" % (role, name))
        elif event.type.startswith("object:property-change:accessible-name"):
            if self.focus is not None and source == self.focus:
                self.heard.append("name:%s:%s" % (role, name))

    def settle(self, until=None):
        """Runs the event loop until nothing arrived for a while (and `until` holds, if given)."""
        deadline = time.monotonic() + WAIT_SECONDS
        context = GLib.MainContext.default()
        while time.monotonic() < deadline:
            while context.pending():
                context.iteration(False)
            quiet = time.monotonic() - self.last_event >= SETTLE_SECONDS
            if quiet and (until is None or until()):
                return True
            time.sleep(0.02)
        return False

    def take_heard(self):
        heard, self.heard = self.heard, []
        return heard


def app_of(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except GLib.Error:
            continue
    return None


def walk(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child)


def shown_named(app, name):
    for node in walk(app):
        try:
            states = node.get_state_set()
            if node.get_name() == name and states.contains(Atspi.StateType.SHOWING):
                return node
        except GLib.Error:
            continue
    return None


def focused_in(app):
    for node in walk(app):
        try:
            if node.get_state_set().contains(Atspi.StateType.FOCUSED):
                return node
        except GLib.Error:
            continue
    return None


def describe(node):
    if node is None:
        return "none", "", ""
    return node.get_role_name(), node.get_name() or "", node.get_description() or ""


def inspect(node):
    states = node.get_state_set().get_states()
    names = sorted(Atspi.StateType(s).value_nick for s in states)
    actions = []
    action = node.get_action_iface()
    if action is not None:
        actions = [action.get_action_name(i) for i in range(action.get_n_actions())]
    return "role=%s states=%s interfaces=%s actions=%s" % (
        node.get_role_name(), ",".join(names), ",".join(sorted(node.get_interfaces())), ",".join(actions))


KEYSYMS = {"escape": 0xff1b, "tab": 0xff09, "return": 0xff0d, "space": 0x20, "q": 0x71, "down": 0xff54}
# Modifiers as the registry latches them (a synthesised Control_L press does not hold).
CONTROL_MASK = 1 << 2


def press_key(chord):
    keys = chord.lower().split("+")
    control = "ctrl" in keys[:-1]
    sym = KEYSYMS[keys[-1]]
    if control:
        Atspi.generate_keyboard_event(CONTROL_MASK, None, Atspi.KeySynthType.LOCKMODIFIERS)
    Atspi.generate_keyboard_event(sym, None, Atspi.KeySynthType.PRESSRELEASE | Atspi.KeySynthType.SYM)
    if control:
        Atspi.generate_keyboard_event(CONTROL_MASK, None, Atspi.KeySynthType.UNLOCKMODIFIERS)


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: atspi_probe.py PROGRAM ACTION...")
    program, actions = sys.argv[1], sys.argv[2:]
    xvfb, display = start_xvfb()
    children = [xvfb]
    try:
        os.environ["DISPLAY"] = display
        # Whatever the session bus starts (the registry, which synthesises the keys) must
        # reach this Xvfb, never another display on the machine.
        subprocess.run(["dbus-update-activation-environment", "DISPLAY=" + display], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(launcher)
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_ACCESSIBILITY="1")
        if "LSAN_OPTIONS" in env:
            # The bridge's copy of a key event that ends the program is Qt's leak, not ours.
            reader_supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sanitizers",
                                       "lsan-reader.supp")
            options = [o for o in env["LSAN_OPTIONS"].split(":") if not o.startswith("suppressions=")]
            env["LSAN_OPTIONS"] = ":".join(options + ["suppressions=" + os.path.normpath(reader_supp)])
        Atspi.init()
        reader = Reader()
        window = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL)
        children.append(window)
        steps = os.environ.get("LUMORA_TEST_STEPS")
        step_pipe = None

        app = None
        deadline = time.monotonic() + 20
        while app is None and time.monotonic() < deadline:
            reader.settle()
            app = app_of(window.pid)
        if app is None:
            raise SystemExit("the window never reached the registry")
        reader.settle(lambda: focused_in(app) is not None)

        # A window that ended badly fails the probe too, so that its own standard error (a
        # sanitizer's report, say), which went to ours, is shown with the case.
        ended_badly = False
        for action in actions:
            verb, _, arg = action.partition(":")
            if verb == "press":
                node = shown_named(app, arg)
                if node is None:
                    print("# no shown object named %r" % arg, flush=True)
                    return 1
                node.get_action_iface().do_action(0)
            elif verb == "step":
                if step_pipe is None:
                    step_pipe = open(steps, "w")
                step_pipe.write("\n")
                step_pipe.flush()
            elif verb == "key":
                press_key(arg)
            elif verb == "inspect":
                node = shown_named(app, arg)
                print("%s\t%s" % (action, inspect(node) if node else "none"), flush=True)
                continue
            elif verb == "decoration":
                reader.settle()
                print("%s\t\t\t\t%s" % (action, " | ".join(reader.decoration)), flush=True)
                continue
            elif verb == "gone":
                try:
                    status = window.wait(WAIT_SECONDS)
                except subprocess.TimeoutExpired:
                    status = "running"
                ended_badly = ended_badly or status != 0
                print("%s\t\t%s\t\t" % (action, status), flush=True)
                continue
            # Each action is heard before the next one (a key reaches a menu that has just opened
            # only once it holds the keyboard; a busy machine may delay the window): wait for
            # its first effect, or give up after a while when it has none, then for quiet.
            reader.settle(lambda: bool(reader.heard))
            role, name, description = "none", "", ""
            if window.poll() is None:
                try:
                    role, name, description = describe(focused_in(app))
                except GLib.Error:
                    pass  # the window ended while it was read: nothing has the focus
            print("\t".join([action, role, name, description, " | ".join(reader.take_heard())]), flush=True)
        return 1 if ended_badly else 0
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(5)
                except subprocess.TimeoutExpired:
                    child.kill()


if __name__ == "__main__":
    sys.exit(main())
