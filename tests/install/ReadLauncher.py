# What a GIO desktop (GNOME's shell, file managers, docks) makes of a launcher: the command line its
# Exec key starts, split into arguments, and its StartupWMClass, as one JSON object on stdout.
# Exits 1 when GIO refuses the file, as it does when the Exec line does not parse.
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

try:
    info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
except TypeError:  # the constructor answered NULL
    info = None
if info is None:
    print("GIO refuses the launcher " + sys.argv[1], file=sys.stderr)
    sys.exit(1)
_, argv = GLib.shell_parse_argv(info.get_commandline())
print(json.dumps({"argv": argv, "wmclass": info.get_startup_wm_class() or ""}))
