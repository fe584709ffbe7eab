"""The state file: one JSON document, replaced atomically after every change."""

import json
import os
import tempfile


class StateFile:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.blob_folder = self.path + ".blobs"

    def load(self):
        """The stored state, or None when there is none yet."""
        try:
            with open(self.path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            return None
        state = json.loads(raw.decode("utf-8"))
        if not isinstance(state, dict) or state.get("version") != 1:
            raise ValueError(f"{self.path} is not a state file of this service")
        return state

    def save(self, state):
        folder = os.path.dirname(self.path)
        fd, temp = tempfile.mkstemp(prefix=".tmp", dir=folder)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(json.dumps(state, separators=(",", ":")).encode("utf-8"))
                f.flush()
                os.fsync(f.fileno())
            os.replace(temp, self.path)
        except BaseException:
            try:
                os.remove(temp)
            except FileNotFoundError:
                pass
            raise
        try:
            dir_fd = os.open(folder, os.O_RDONLY)
        except OSError:
            return
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
