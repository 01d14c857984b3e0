// Runs inside docs/viewer.html, after its own script: once OpenSeadragon
// has opened the pyramid, shows every level of it in turn, panning where the
// level is larger than the window, and posts to /result which tiles of each
// level OpenSeadragon loaded, which it could not, and any error of the page.
(() => {
  // A level is drawn at 0.75 screen pixels per pixel: OpenSeadragon then
  // draws it and no level above it (those fall below half a screen pixel).
  const pixels_per_level_pixel = 0.75;
  const settle_timeout_ms = 5000;

  const failed = [];
  const loaded = new Map();
  const page_errors = [];
  let reported = false;

  function report(result) {
    if (reported) {
      return;
    }
    reported = true;
    result.failed = failed;
    result.page_errors = page_errors;
    fetch("/result", { method: "POST", body: JSON.stringify(result) });
  }

  window.addEventListener("error", (event) => page_errors.push(`${event.message} (${event.filename}:${event.lineno})`));
  window.addEventListener("unhandledrejection", (event) => page_errors.push(String(event.reason)));
  viewer.addHandler("tile-load-failed", (event) => failed.push(event.tile.getUrl()));
  viewer.addHandler("tile-loaded", (event) => {
    const tile = event.tile;
    if (!loaded.has(tile.level)) {
      loaded.set(tile.level, new Set());
    }
    loaded.get(tile.level).add(`${tile.x},${tile.y}`);
  });
  viewer.addHandler("open-failed", (event) => report({ error: `OpenSeadragon could not open the pyramid: ${event.message}` }));
  viewer.addHandler("open", () => {
    sweep().then(report, (error) => report({ error: `the sweep stopped: ${error.stack || error}` }));
  });

  function next_frame() {
    return new Promise((resolve) => requestAnimationFrame(() => resolve()));
  }

  // The view's tiles are all loaded (or failed) once the image says so after
  // a frame has drawn the new view; a view whose loading hangs gives up.
  async function settle(image) {
    await next_frame();
    await next_frame();
    const start = performance.now();
    while (!image.getFullyLoaded()) {
      if (performance.now() - start > settle_timeout_ms) {
        return false;
      }
      await next_frame();
    }
    return true;
  }

  // The centres of views that together cover [0, extent) in steps no wider
  // than a view.
  function centres(extent, view) {
    const count = Math.max(1, Math.ceil(extent / view));
    return Array.from({ length: count }, (_, i) => (i + 0.5) * extent / count);
  }

  async function sweep() {
    const image = viewer.world.getItemAt(0);
    const source = image.source;
    const viewport = viewer.viewport;
    const window_size = viewport.getContainerSize();
    // The image is one unit wide in the viewport's coordinates.
    const image_height = source.dimensions.y / source.dimensions.x;
    // The sweep shows levels far smaller and larger than the window.
    viewport.minZoomLevel = 1e-9;
    viewport.maxZoomLevel = 1e9;
    viewport.visibilityRatio = 0;
    viewer.constrainDuringPan = false;

    const levels = [];
    for (let level = source.minLevel; level <= source.maxLevel; level++) {
      const level_width = source.dimensions.x * source.getLevelScale(level);
      const zoom = pixels_per_level_pixel * level_width / window_size.x;
      const view_width = 1 / zoom;
      const view_height = view_width * window_size.y / window_size.x;
      let settled = true;
      for (const y of centres(image_height, view_height)) {
        for (const x of centres(1, view_width)) {
          viewport.zoomTo(zoom, null, true);
          viewport.panTo(new OpenSeadragon.Point(x, y), true);
          settled = (await settle(image)) && settled;
        }
      }
      const tiles = source.getNumTiles(level);
      const missing = [];
      for (let y = 0; y < tiles.y; y++) {
        for (let x = 0; x < tiles.x; x++) {
          if (!loaded.get(level)?.has(`${x},${y}`)) {
            missing.push(source.getTileUrl(level, x, y));
          }
        }
      }
      levels.push({ level, tiles: tiles.x * tiles.y, missing, settled });
    }
    return { levels };
  }
})();
