// Prints, one a line, every tile URL that OpenSeadragon's own tile source
// asks for at every level of a pyramid: node openseadragon_urls.js
// OPENSEADRAGON_JS (iiif INFO_JSON | dzi NAME.dzi). It runs the viewer's
// code without a browser, with the few objects of one that loading it
// touches.
'use strict';
const fs = require('fs');
const path = require('path');

const [library, kind, file] = process.argv.slice(2);
global.window = global;
global.self = global;
global.navigator = {userAgent: 'node'};
global.addEventListener = () => {};
global.removeEventListener = () => {};
global.location = {protocol: 'http:', search: '', href: 'http://localhost/', hostname: 'localhost'};
global.document = {
    documentElement: {style: {}, addEventListener() {}, removeEventListener() {}},
    createElement: () => ({getContext: () => null, style: {}}),
    addEventListener() {},
    removeEventListener() {},
    readyState: 'complete',
};
const loaded = require(path.resolve(library));
const OSD = loaded && loaded.IIIFTileSource ? loaded : global.OpenSeadragon;

let source;
if (kind === 'iiif') {
    const info = JSON.parse(fs.readFileSync(file, 'utf8'));
    source = new OSD.IIIFTileSource(OSD.IIIFTileSource.prototype.configure(info, file, null));
} else {
    const xml = fs.readFileSync(file, 'utf8');
    const attribute = (name) => xml.match(new RegExp(name + '="([^"]*)"'))[1];
    const tiles = path.basename(file, '.dzi') + '_files/';
    source = new OSD.DziTileSource(+attribute('Width'), +attribute('Height'),
                                   +attribute('TileSize'), +attribute('Overlap'), tiles,
                                   attribute('Format'));
}
for (let level = source.minLevel; level <= source.maxLevel; level++) {
    const count = source.getNumTiles(level);
    for (let x = 0; x < count.x; x++)
        for (let y = 0; y < count.y; y++)
            console.log(source.getTileUrl(level, x, y));
}
