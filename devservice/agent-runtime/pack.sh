#!/bin/sh
# Packs the stand-in agent runtime as the program ships it: bundled-resources.tar.gz with everything under
# "bundled-resources/", the agent at node_modules/@orvantix/orvcode-linux-x64/bin/orvcode beside the MCP SDK
# it runs on, the tool at bin/ovx.
#   pack.sh <source folder> <SDK node_modules folder> <output tarball>
set -eu
src="$1"
sdk="$2"
out="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/bundled-resources"
mkdir -p "$root/bin" "$root/node_modules/@orvantix/orvcode-linux-x64/bin"
cp "$src/package.json" "$root/package.json"
cp "$src/bin/ovx" "$root/bin/ovx"
cp -R "$sdk/." "$root/node_modules/"
# The package manager's command links are not part of a runtime (and links are never unpacked).
rm -rf "$root/node_modules/.bin"
cp "$src/agent/orvcode.js" "$root/node_modules/@orvantix/orvcode-linux-x64/bin/orvcode"
chmod 0755 "$root/bin/ovx" "$root/node_modules/@orvantix/orvcode-linux-x64/bin/orvcode"
tar -C "$work" --owner=0 --group=0 -czf "$out.tmp" bundled-resources
mv "$out.tmp" "$out"
