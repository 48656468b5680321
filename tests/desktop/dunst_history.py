# Closes dunst's notifications (so they enter its history) and prints the history as records
# id, urgency (as the category dunstrc gives it), icon, summary, body, separated by 0x1f and ended by 0x1e.
import json
import subprocess
import sys

subprocess.run(["dunstctl", "close-all"], check=True)
out = subprocess.run(["dunstctl", "history"], check=True, capture_output=True, text=True).stdout
for entry in json.loads(out)["data"][0]:
    fields = [str(entry["id"]["data"]), entry["category"]["data"], entry["icon_path"]["data"],
              entry["summary"]["data"], entry["body"]["data"]]
    sys.stdout.write("\x1f".join(fields) + "\x1e")
