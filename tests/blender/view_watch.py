# Run inside Blender (blender --python view_watch.py -- OUT): writes the first 3D view's state to
# OUT every 0.2 s, one JSON object a line: its rotation (a quaternion), its location, whether it
# is a perspective or an orthographic view, and where it lies on the screen.
import json
import sys

import bpy

out_path = sys.argv[sys.argv.index("--") + 1]


def watch():
    window = bpy.context.window_manager.windows[0]
    for area in window.screen.areas:
        if area.type == "VIEW_3D":
            view = area.spaces[0].region_3d
            state = {
                "rotation": [round(v, 4) for v in view.view_rotation],
                "location": [round(v, 4) for v in view.view_location],
                "perspective": view.view_perspective,
                "window": [window.x, window.y, window.width, window.height],
                "area": [area.x, area.y, area.width, area.height],
            }
            with open(out_path, "a") as out:
                out.write(json.dumps(state) + "\n")
            break
    return 0.2


bpy.app.timers.register(watch, first_interval=1.0)
