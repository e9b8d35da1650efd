#!/usr/bin/env python3
"""Structural check of GLB files, independent of the glTF validator:
container, chunks, JSON references, accessor bounds, index and joint ranges,
weight sums, node hierarchy. Exits non-zero on any error."""
import json
import math
import struct
import sys

COMPONENT_BYTES = {5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4}
COMPONENT_FMT = {5120: 'b', 5121: 'B', 5122: 'h', 5123: 'H', 5125: 'I', 5126: 'f'}
TYPE_COUNT = {'SCALAR': 1, 'VEC2': 2, 'VEC3': 3, 'VEC4': 4, 'MAT2': 4, 'MAT3': 9, 'MAT4': 16}


def check(path):
    errors = []
    data = open(path, 'rb').read()
    magic, version, length = struct.unpack_from('<III', data, 0)
    if magic != 0x46546C67 or version != 2 or length != len(data):
        return ['bad header']
    jlen, jtype = struct.unpack_from('<II', data, 12)
    if jtype != 0x4E4F534A or jlen % 4:
        return ['bad JSON chunk']
    doc = json.loads(data[20:20 + jlen].decode('utf-8'))
    off = 20 + jlen
    binary = b''
    if off < len(data):
        blen, btype = struct.unpack_from('<II', data, off)
        if btype != 0x004E4942 or blen % 4 or off + 8 + blen != len(data):
            return ['bad BIN chunk']
        binary = data[off + 8:off + 8 + blen]
    if doc.get('asset', {}).get('version') != '2.0':
        errors.append('asset.version')
    if len(doc.get('buffers', [])) != 1 or doc['buffers'][0]['byteLength'] > len(binary):
        errors.append('buffer length')
    views = doc.get('bufferViews', [])
    for i, v in enumerate(views):
        if v['byteOffset'] + v['byteLength'] > len(binary):
            errors.append(f'bufferView {i} outside the buffer')

    def read(index):
        a = doc['accessors'][index]
        v = views[a['bufferView']]
        comps = TYPE_COUNT[a['type']]
        size = COMPONENT_BYTES[a['componentType']]
        stride = v.get('byteStride', comps * size)
        start = v['byteOffset'] + a.get('byteOffset', 0)
        end = start + (a['count'] - 1) * stride + comps * size
        if end > v['byteOffset'] + v['byteLength']:
            errors.append(f'accessor {index} outside its view')
            return []
        if start % size:
            errors.append(f'accessor {index} misaligned')
        fmt = '<' + COMPONENT_FMT[a['componentType']] * comps
        return [struct.unpack_from(fmt, binary, start + e * stride) for e in range(a['count'])]

    nodes = doc.get('nodes', [])
    parent = {}
    for i, n in enumerate(nodes):
        for c in n.get('children', []):
            if not 0 <= c < len(nodes) or c in parent:
                errors.append(f'node {c}: bad or second parent')
            parent[c] = i
    for i in range(len(nodes)):
        seen, p = set(), i
        while p in parent:
            if p in seen:
                errors.append(f'node {i} in a cycle')
                break
            seen.add(p)
            p = parent[p]
    skins = doc.get('skins', [])
    for s in skins:
        if any(not 0 <= j < len(nodes) for j in s['joints']):
            errors.append('skin joint outside the nodes')
        if len(read(s['inverseBindMatrices'])) != len(s['joints']):
            errors.append('inverse bind matrix count')
    for mi, mesh in enumerate(doc.get('meshes', [])):
        for prim in mesh['primitives']:
            at = prim['attributes']
            pos = read(at['POSITION'])
            acc = doc['accessors'][at['POSITION']]
            for k in range(3):
                lo = min(p[k] for p in pos)
                hi = max(p[k] for p in pos)
                if not (math.isclose(lo, acc['min'][k], rel_tol=1e-6, abs_tol=1e-6)
                        and math.isclose(hi, acc['max'][k], rel_tol=1e-6, abs_tol=1e-6)):
                    errors.append(f'mesh {mi} POSITION min/max')
            n = len(pos)
            for name in ('NORMAL', 'JOINTS_0', 'WEIGHTS_0', 'TEXCOORD_0'):
                if name in at and len(read(at[name])) != n:
                    errors.append(f'mesh {mi} {name} count')
            for nv in read(at['NORMAL']):
                if abs(math.sqrt(sum(c * c for c in nv)) - 1) > 1e-3:
                    errors.append(f'mesh {mi} normal not unit')
                    break
            joints = len(skins[0]['joints']) if skins else 0
            if any(j >= joints for v in read(at['JOINTS_0']) for j in v):
                errors.append(f'mesh {mi} joint index beyond the skin')
            wacc = doc['accessors'][at['WEIGHTS_0']]
            scale = {5126: 1.0, 5121: 255.0, 5123: 65535.0}[wacc['componentType']]
            if any(abs(sum(w) / scale - 1) > 2e-3 for w in read(at['WEIGHTS_0'])):
                errors.append(f'mesh {mi} weights do not sum to 1')
            if any(i[0] >= n for i in read(prim['indices'])):
                errors.append(f'mesh {mi} index beyond the vertices')
    for img in doc.get('images', []):
        v = views[img['bufferView']]
        if binary[v['byteOffset']:v['byteOffset'] + 8] != b'\x89PNG\r\n\x1a\n' or img.get('mimeType') != 'image/png':
            errors.append('image is not PNG')
    return errors


def main():
    failed = False
    for path in sys.argv[1:]:
        errs = check(path)
        for e in errs:
            print(f'{path}: {e}')
        failed |= bool(errs)
        print(f'{path}: {len(errs)} errors')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
