#!/usr/bin/python3
"""Independent peer for the keyed-archive tests, on Python's plistlib.

  build NAME      write an archive (binary property list unless the name
                  says xml) laid out by hand with plistlib.UID objects
  dump PATH       load a binary property list with plistlib and print its
                  structure as JSON: dictionaries as {"$dict": [[k, v], ...]}
                  (in order), UIDs as {"$uid": n}, data as {"$data": hex}
  unarchive PATH  decode an archive with a small unarchiver written here
                  and print the plain value as JSON (same conventions)
"""
import datetime
import json
import plistlib
import sys

UID = plistlib.UID


def archive(objects, root):
    return {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": UID(root)},
            "$objects": objects}


def cls(name, *supers):
    return {"$classes": [name, *supers], "$classname": name}


def build(name):
    if name == "mutable-string":
        return archive(["$null", {"$class": UID(2), "NS.string": "abc"}, cls("NSMutableString", "NSString")], 1)
    if name == "mutable-string-xml":
        # The XML form spells a UID as {"CF$UID": n}.
        return {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": {"CF$UID": 1}},
                "$objects": ["$null", {"$class": {"CF$UID": 2}, "NS.string": "abc"},
                             cls("NSMutableString", "NSString")]}
    if name == "keys-3-objects-2":
        return archive(["$null", "k1", "k2", "k3", 1, 2, cls("NSDictionary"),
                        {"$class": UID(6), "NS.keys": [UID(1), UID(2), UID(3)], "NS.objects": [UID(4), UID(5)]}], 7)
    if name == "capabilities":
        return archive(["$null", "com.apple.private.DTXBlockCompression", 2, "com.apple.private.DTXConnection", 1,
                        cls("NSMutableDictionary", "NSDictionary", "NSObject"),
                        {"$class": UID(5), "NS.keys": [UID(1), UID(3)], "NS.objects": [UID(2), UID(4)]}], 6)
    if name == "nested":
        objects = [
            "$null",
            # 1: the root, an NSMutableDictionary
            {"$class": UID(2), "NS.keys": [UID(3), UID(4), UID(5), UID(6), UID(7), UID(8), UID(9), UID(10)],
             "NS.objects": [UID(11), UID(12), UID(15), UID(17), UID(19), UID(21), UID(11), UID(22)]},
            cls("NSMutableDictionary", "NSDictionary", "NSObject"),
            "list", "set", 42, 2.0, 1e21, 0.5, "odd", "list",   # 3..10 keys: "list" twice
            # 11: NSMutableArray of [7, UID->"$null" (empty dict), 2.5]
            {"$class": UID(13), "NS.objects": [UID(14), UID(0), UID(23)]},
            # 12: NSSet with one string and a plain (non-UID) element that is skipped
            {"$class": UID(16), "NS.objects": [UID(24), "not-a-uid"]},
            cls("NSMutableArray", "NSArray", "NSObject"),
            7,
            # 15: NSMutableData
            {"$class": UID(18), "NS.data": b"\x00\x01\x02"},
            cls("NSSet", "NSObject"),
            # 17: an object of a class the decoder does not know: returned as it is
            {"$class": UID(20), "NS.time": 12.5},
            cls("NSMutableData", "NSData", "NSObject"),
            # 19: a plain array mixing a UID and plain values
            [UID(14), True, "plain"],
            cls("NSDate", "NSObject"),
            # 21: a UID that refers on to another object
            UID(24),
            # 22: NSDictionary with no NS.objects: decodes to an empty dictionary
            {"$class": UID(25), "NS.keys": [UID(3)]},
            2.5,
            "x",
            cls("NSDictionary", "NSObject"),
        ]
        return archive(objects, 1)
    if name == "shared":
        # One dictionary referred to twice: two equal copies, no error.
        return archive(["$null", {"$class": UID(2), "NS.objects": [UID(3), UID(3)]}, cls("NSArray"),
                        {"$class": UID(4), "NS.keys": [UID(5)], "NS.objects": [UID(6)]}, cls("NSDictionary"),
                        "k", "v"], 1)
    if name == "self-cycle":
        return archive(["$null", {"$class": UID(2), "NS.objects": [UID(3), UID(1)]}, cls("NSArray"), "x"], 1)
    if name == "dictionary-cycle":
        return archive(["$null", {"$class": UID(2), "NS.keys": [UID(3)], "NS.objects": [UID(4)]},
                        cls("NSDictionary"), "k", {"$class": UID(5), "NS.objects": [UID(1)]}, cls("NSArray")], 1)
    if name == "uid-loop":
        return archive(["$null", UID(2), UID(1)], 1)
    if name == "deep":
        # 1000 arrays, each holding the next.
        objects = ["$null", cls("NSArray")]
        for i in range(1000):
            objects.append({"$class": UID(1), "NS.objects": [UID(len(objects) + 1)]})
        objects.append("bottom")
        return archive(objects, 2)
    if name == "deep-plain":
        # One object holding 200 plain arrays, each inside the one before:
        # no references at all, copied as it is, so only the depth bound on
        # copied values (128) stops it, well inside the property list's own
        # nesting limit.
        nested = "bottom"
        for i in range(200):
            nested = [nested]
        return archive(["$null", nested], 1)
    if name == "dag-bomb":
        # 40 levels, each an array holding the next level twice: 2^40 leaves
        # from 42 objects.
        objects = ["$null", cls("NSArray")]
        for i in range(40):
            objects.append({"$class": UID(1), "NS.objects": [UID(len(objects) + 1), UID(len(objects) + 1)]})
        objects.append("leaf")
        return archive(objects, 2)
    if name == "data-bomb":
        # One 1 MiB data object referred to 100 times.
        return archive(["$null", {"$class": UID(2), "NS.objects": [UID(3)] * 100}, cls("NSArray"),
                        b"\xAB" * (1 << 20)], 1)
    if name == "root-out-of-range":
        return archive(["$null", "a", "b", "c"], 9)
    if name == "no-objects":
        return {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": UID(1)}}
    if name == "top-not-dictionary":
        return {"$objects": ["$null"], "$top": "root"}
    if name == "root-not-uid":
        return {"$objects": ["$null"], "$top": {"root": 1}}
    if name == "not-a-dictionary":
        return ["$null"]
    raise SystemExit("unknown archive " + name)


def to_json(v):
    if isinstance(v, UID):
        return {"$uid": v.data}
    if isinstance(v, bool) or v is None or isinstance(v, (int, float, str)):
        return v
    if isinstance(v, bytes):
        return {"$data": v.hex()}
    if isinstance(v, datetime.datetime):
        return {"$date": v.replace(tzinfo=datetime.timezone.utc).timestamp()}
    if isinstance(v, list):
        return [to_json(x) for x in v]
    if isinstance(v, dict):
        return {"$dict": [[k, to_json(x)] for k, x in v.items()]}
    raise TypeError(type(v))


def unarchive(top):
    assert top["$archiver"] == "NSKeyedArchiver" and top["$version"] == 100000
    objects = top["$objects"]
    assert objects[0] == "$null"

    def obj(i):
        o = objects[i]
        if isinstance(o, dict):
            name = objects[o["$class"].data]["$classname"]
            if name == "NSArray":
                return [obj(u.data) for u in o["NS.objects"]]
            if name == "NSDictionary":
                return {obj(k.data): obj(v.data) for k, v in zip(o["NS.keys"], o["NS.objects"])}
            raise ValueError(name)
        if o == "$null":
            return None
        return o

    return obj(top["$top"]["root"].data)


def main():
    mode = sys.argv[1]
    if mode == "build":
        name = sys.argv[2]
        fmt = plistlib.FMT_XML if name.endswith("xml") else plistlib.FMT_BINARY
        sys.stdout.buffer.write(plistlib.dumps(build(name), fmt=fmt, sort_keys=False))
    elif mode == "dump":
        print(json.dumps(to_json(plistlib.loads(open(sys.argv[2], "rb").read()))))
    elif mode == "unarchive":
        print(json.dumps(to_json(unarchive(plistlib.loads(open(sys.argv[2], "rb").read())))))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
