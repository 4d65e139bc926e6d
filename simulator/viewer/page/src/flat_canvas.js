// What the top view and the section share: a canvas shown at the world's own
// aspect, whole columns and voxels as square cells, drawn at the screen's pixels.

/** Chunk borders closer together than this many pixels turn a view into graph paper (as in the run's pictures). */
export const MinChunkBorderPixels = 40;

/**
 * Sizes `canvas` to show `columns` x `rows` square cells inside `box` (CSS
 * pixels), at least `minCell` pixels a cell, so a very wide section keeps its
 * shape and scrolls instead. Returns the cell's size in CSS pixels and the
 * drawing buffer's pixels per CSS pixel.
 */
export function fitCells(canvas, columns, rows, box, minCell = 0) {
  const cell = Math.max(minCell, Math.min(box.width / columns, box.height / rows));
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.floor(columns * cell));
  const height = Math.max(1, Math.floor(rows * cell));
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  return { cell: width / columns, ratio };
}

/** Draws `image` (one pixel a cell) over the whole canvas, cells kept sharp. */
export function drawCells(context, image, canvas) {
  const cells = new OffscreenCanvas(image.width, image.height);
  cells.getContext('2d').putImageData(image, 0, 0);
  context.imageSmoothingEnabled = false;
  context.drawImage(cells, 0, 0, canvas.width, canvas.height);
}
