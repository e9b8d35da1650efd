#!/usr/bin/env node
// Runs the Khronos glTF validator on every .glb and .gltf file given (folders
// are searched through) and prints each report's counts and messages. Exits 1
// when any file has an error or a warning, 2 when nothing could be checked.
'use strict';

const fs = require('fs');
const path = require('path');

let validator;
try {
    validator = require('gltf-validator');
} catch (e) {
    console.error('gltf-validator cannot be loaded (NODE_PATH=' + (process.env.NODE_PATH || '') +
                  '); scripts/install-deps.sh installs it: ' + e.message);
    process.exit(2);
}

const SEVERITY = ['error', 'warning', 'info', 'hint'];

function modelFiles(target, out) {
    const st = fs.statSync(target);
    if (st.isDirectory()) {
        for (const name of fs.readdirSync(target).sort()) modelFiles(path.join(target, name), out);
    } else if (/\.(glb|gltf)$/i.test(target)) {
        out.push(target);
    }
    return out;
}

async function validate(file) {
    const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(file)), {
        uri: path.basename(file),
        maxIssues: 0,
        writeTimestamp: false,
        externalResourceFunction: (uri) => new Promise((resolve, reject) => {
            fs.readFile(path.resolve(path.dirname(file), decodeURIComponent(uri)), (err, data) => {
                if (err) reject(err.toString());
                else resolve(new Uint8Array(data));
            });
        }),
    });
    const i = report.issues;
    console.log(`${file}: ${i.numErrors} errors, ${i.numWarnings} warnings, ${i.numInfos} infos, ` +
                `${i.numHints} hints`);
    for (const m of i.messages)
        console.log(`  ${SEVERITY[m.severity] || m.severity} ${m.code} ${m.pointer || ''}: ${m.message}`);
    return i.numErrors + i.numWarnings;
}

async function main() {
    const args = process.argv.slice(2);
    if (args.length === 0) {
        console.error('usage: validate_gltf.js <file or folder>...');
        return 2;
    }
    let files;
    try {
        files = args.reduce((acc, a) => modelFiles(a, acc), []);
    } catch (e) {
        console.error(e.message);
        return 2;
    }
    if (files.length === 0) {
        console.error('no .glb or .gltf file under ' + args.join(' '));
        return 2;
    }
    console.log(`glTF validator ${validator.version()}`);
    let bad = 0;
    for (const f of files) {
        try {
            if (await validate(f) > 0) ++bad;
        } catch (e) {
            console.log(`${f}: not validated: ${e}`);
            ++bad;
        }
    }
    console.log(`${files.length} files, ${bad} with errors or warnings`);
    return bad > 0 ? 1 : 0;
}

main().then((code) => process.exit(code));
