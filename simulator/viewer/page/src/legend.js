// The keys beside the flat views, as the run's pictures carry them: colour
// ramps with their ends named, swatches, and notes. Plain elements, so they never
// cover what they explain and a test can measure them.
import { css, palette, rampGradient } from './colours.js';

function element(tag, className, text) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

/** A vertical ramp: `ramp` maps 0..1 to a colour; `high` is written at the top, `low` at the bottom. */
export const rampEntry = (label, ramp, low, high, through = null) => ({ label, ramp, low, high, through });
export const swatchEntry = (label, colour, outline = false) => ({ label, colour, outline });
export const noteEntry = (label) => ({ label });

/** Replaces the legend's contents by `entries`, only when they changed, so a redraw costs nothing. */
export function showLegend(container, entries) {
  const key = JSON.stringify(entries.map((entry) => [entry.label, entry.low, entry.high, entry.colour, entry.outline, !!entry.ramp]));
  if (container.dataset.key === key) return;
  container.dataset.key = key;
  container.replaceChildren(
    ...entries.map((entry) => {
      if (entry.ramp) {
        const row = element('div', 'legend-ramp');
        const bar = element('span', 'ramp');
        bar.style.background = rampGradient(entry.ramp, entry.through);
        const ends = element('span', 'ends');
        ends.append(element('span', null, entry.high), element('span', 'ramp-label', entry.label), element('span', null, entry.low));
        row.append(bar, ends);
        return row;
      }
      if (entry.colour) {
        const row = element('div', 'legend-swatch');
        const swatch = element('span', entry.outline ? 'swatch outline' : 'swatch');
        if (entry.outline) swatch.style.borderColor = css(entry.colour);
        else swatch.style.background = css(entry.colour);
        row.append(swatch, element('span', null, entry.label));
        return row;
      }
      return element('div', 'legend-note', entry.label);
    }),
  );
}

/** The key of the overlays that are on, shown under both flat views. */
export function overlayKey(overlays, bordersShown) {
  const entries = [];
  if (overlays.activeVoxels) entries.push(swatchEntry('active voxels', palette.activeVoxel));
  if (overlays.activeChunks) entries.push(swatchEntry('active chunk', palette.active, true));
  if (overlays.woken) entries.push(swatchEntry('woken chunk', palette.woken, true), swatchEntry('settled chunk', palette.settled, true));
  if (overlays.borders) entries.push(noteEntry(bordersShown ? 'grey: chunk borders' : 'chunk borders: too close to draw'));
  return entries;
}
