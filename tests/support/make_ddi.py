#!/usr/bin/python3
"""Writes disk-image folders for the disk-image tests, with plistlib (an
independent writer of the build manifests our reader reads).

    /usr/bin/python3 make_ddi.py '<json plan>'

Plan keys:
  dir            the folder to create
  format         "xml" (default) or "binary" for the manifest
  manifest       the manifest as JSON ({"$data": b64}/{"$hex": ..} for data);
                 default: the standard manifest for "image" and "trust_cache"
  image          path of the image under Restore/ (default "Image.dmg")
  trust_cache    path of the trust cache (default "Image.dmg.trustcache")
  manifest_raw   text written as the manifest instead (a broken one)
  manifest_dir   true: make Restore/BuildManifest.plist a directory
  files          {path under Restore/: {"size": n} (bytes i*7+seed mod 251)
                  or {"text": t} or {"sparse": n}}; default: the image
                  (70000 bytes) and the trust cache (300 bytes)
Files whose path leaves Restore/ (absolute, or climbing with "..") or names a
folder are not written. Prints the SHA-384 of each written file as JSON:
{"path": hex}.
"""

import hashlib
import json
import os
import plistlib
import sys

sys.dont_write_bytecode = True
# The sim's reading of {"$data": ..}/{"$hex": ..} in JSON plans.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))

from tovsim.wire import from_json  # noqa: E402


def standard_manifest(image, trust_cache):
    rules = [{"Conditions": {"ApRawProductionMode": True, "ApRequiresImage4": True}, "Actions": {"EPRO": True}},
             {"Conditions": {"ApRawSecurityMode": True}, "Actions": {"ESEC": True}}]

    def identity(board, chip):
        return {
            "ApBoardID": board, "ApChipID": chip,
            "Info": {"RestoreBehavior": "Update", "Variant": "DeveloperDiskImage"},
            "Manifest": {
                "LoadableTrustCache": {"Digest": bytes([0x11]) * 48, "Info": {"Path": trust_cache,
                                                                            "RestoreRequestRules": rules},
                                       "Trusted": True},
                "PersonalizedDMG": {"Digest": bytes([0x22]) * 48, "Info": {"Path": image, "Personalize": True},
                                    "Name": "DeveloperDiskImage", "Trusted": True},
                "EngineeringTrustCache": {"Digest": bytes([0x33]) * 48, "Info": {"Path": trust_cache},
                                          "Trusted": False},
            },
        }
    return {"BuildIdentities": [identity("0x0D", "0x8110"), identity("0x0C", "0x8110")],
            "ProductBuildVersion": "21E219", "ProductVersion": "17.4"}


def content(size, seed):
    return bytes((i * 7 + seed) % 251 for i in range(size))


def main():
    plan = json.loads(sys.argv[1])
    restore = os.path.join(plan["dir"], "Restore")
    os.makedirs(restore, exist_ok=True)
    image = plan.get("image", "Image.dmg")
    trust_cache = plan.get("trust_cache", "Image.dmg.trustcache")
    manifest_path = os.path.join(restore, "BuildManifest.plist")
    if plan.get("manifest_dir"):
        os.makedirs(manifest_path, exist_ok=True)
    elif "manifest_raw" in plan:
        with open(manifest_path, "w", encoding="utf-8") as f:
            f.write(plan["manifest_raw"])
    else:
        manifest = from_json(plan["manifest"]) if "manifest" in plan else standard_manifest(image, trust_cache)
        fmt = plistlib.FMT_BINARY if plan.get("format") == "binary" else plistlib.FMT_XML
        with open(manifest_path, "wb") as f:
            plistlib.dump(manifest, f, fmt=fmt, sort_keys=False)
    files = plan.get("files", {image: {"size": 70000, "seed": 1}, trust_cache: {"size": 300, "seed": 2}})
    digests = {}
    inside = os.path.realpath(restore) + os.sep
    for rel, what in files.items():
        path = os.path.join(restore, rel)
        # Manifests under test name paths outside the folder on purpose; the
        # files they name are never written (the reader must refuse them).
        real = os.path.realpath(path)
        if not real.startswith(inside) or os.path.isdir(real):
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if "sparse" in what:
            with open(path, "wb") as f:
                f.truncate(what["sparse"])
            continue
        data = what["text"].encode() if "text" in what else content(what["size"], what.get("seed", 0))
        with open(path, "wb") as f:
            f.write(data)
        digests[rel] = hashlib.sha384(data).hexdigest()
    print(json.dumps(digests))


if __name__ == "__main__":
    main()
