"""The request log: one JSON object per line, written before the answer.

Because a record reaches the file (flushed) before the sim answers the
request, a client that has its reply can read the log and find the request
there without racing the sim.
"""

import json
import threading


class Recorder:
    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()
        self._seq = 0
        self._records = []
        self._file = open(path, "w", encoding="utf-8")

    def record(self, **fields):
        with self._lock:
            if self._file.closed:
                # Shutting down: connection threads may still report closes.
                return None
            self._seq += 1
            entry = {"seq": self._seq}
            entry.update(fields)
            self._records.append(entry)
            self._file.write(json.dumps(entry) + "\n")
            self._file.flush()
            return entry

    def records(self, since=0):
        with self._lock:
            return [r for r in self._records if r["seq"] > since]

    def close(self):
        with self._lock:
            self._file.close()
