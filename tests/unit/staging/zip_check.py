"""Prints what Python's zipfile reads from an archive, one entry a line:
name, method, date and time, flag for a directory, size and SHA-256 of the content."""
import hashlib
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        print("bad crc", bad)
        sys.exit(1)
    for info in z.infolist():
        data = z.read(info)
        print(f"{info.filename}|{info.compress_type}|{info.date_time}|{info.is_dir()}|"
              f"{len(data)}|{hashlib.sha256(data).hexdigest()}")
