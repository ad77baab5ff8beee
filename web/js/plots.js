// Canvas drawings of the distance sensors and the laser scan. Both draw the
// robot at the centre with its front pointing up; angles count
// counter-clockwise from the front, as the robot reports them.

export function styleOf(canvas) {
  const style = getComputedStyle(canvas);
  return {
    ink: style.getPropertyValue('--plot-ink').trim() || '#1d2733',
    grid: style.getPropertyValue('--plot-grid').trim() || '#c9d2dc',
    accent: style.getPropertyValue('--plot-accent').trim() || '#0b6bcb',
    warn: style.getPropertyValue('--plot-warn').trim() || '#c0392b',
    fill: style.getPropertyValue('--plot-fill').trim() || 'rgba(11,107,203,0.15)',
  };
}

// Screen position of a point at distance r and robot angle a (front up).
function toScreen(cx, cy, scale, r, a) {
  return [cx - Math.sin(a) * r * scale, cy - Math.cos(a) * r * scale];
}

// A "nice" step for grid rings and axis ticks: 1, 2 or 5 times a power of ten.
export function niceStep(span) {
  const raw = span / 4;
  const power = 10 ** Math.floor(Math.log10(raw));
  for (const factor of [1, 2, 5, 10]) {
    if (raw <= factor * power) return factor * power;
  }
  return 10 * power;
}

function drawRings(ctx, cx, cy, scale, maxRange, colours) {
  const step = niceStep(maxRange);
  ctx.strokeStyle = colours.grid;
  ctx.fillStyle = colours.ink;
  ctx.lineWidth = 1;
  ctx.font = '11px system-ui, sans-serif';
  for (let r = step; r <= maxRange * 1.0001; r += step) {
    ctx.beginPath();
    ctx.arc(cx, cy, r * scale, 0, Math.PI * 2);
    ctx.stroke();
    ctx.fillText(`${+r.toFixed(2)} m`, cx + 3, cy - r * scale - 2);
  }
  return step;
}

function drawRobot(ctx, cx, cy, radiusPx, colours) {
  ctx.fillStyle = colours.ink;
  ctx.beginPath();
  ctx.arc(cx, cy, radiusPx, 0, Math.PI * 2);
  ctx.fill();
  // front marker
  ctx.fillStyle = '#fff';
  ctx.beginPath();
  ctx.moveTo(cx, cy - radiusPx * 0.8);
  ctx.lineTo(cx - radiusPx * 0.4, cy);
  ctx.lineTo(cx + radiusPx * 0.4, cy);
  ctx.closePath();
  ctx.fill();
}

// Nine distance sensors, sensor i at i × 40° from the front.
export function drawDistances(canvas, distances) {
  const ctx = canvas.getContext('2d');
  const colours = styleOf(canvas);
  const { width, height } = canvas;
  ctx.clearRect(0, 0, width, height);
  const cx = width / 2;
  const cy = height / 2;
  const robotPx = Math.min(width, height) * 0.12;
  const maxRange = Math.max(0.5, ...distances.map((d) => (Number.isFinite(d) ? d : 0)));
  const scale = (Math.min(width, height) / 2 - robotPx - 20) / maxRange; // room for the labels
  // Rings measured from the rim of the robot, where the sensors sit.
  ctx.strokeStyle = colours.grid;
  ctx.lineWidth = 1;
  const step = niceStep(maxRange);
  ctx.fillStyle = colours.ink;
  ctx.font = '11px system-ui, sans-serif';
  for (let r = step; r <= maxRange * 1.0001; r += step) {
    ctx.beginPath();
    ctx.arc(cx, cy, robotPx + r * scale, 0, Math.PI * 2);
    ctx.stroke();
    ctx.fillText(`${+r.toFixed(2)} m`, cx + 3, cy - robotPx - r * scale - 2);
  }
  const count = distances.length;
  const halfWidth = ((40 / 2) * Math.PI) / 180 * 0.7;
  distances.forEach((d, i) => {
    const angle = (i * 40 * Math.PI) / 180;
    const r = Number.isFinite(d) ? Math.max(0, d) : 0;
    const near = r < maxRange * 0.25;
    ctx.fillStyle = near ? colours.warn : colours.fill;
    ctx.strokeStyle = near ? colours.warn : colours.accent;
    ctx.beginPath();
    const inner = robotPx;
    const outer = robotPx + r * scale;
    const start = -Math.PI / 2 - angle - halfWidth;
    const end = -Math.PI / 2 - angle + halfWidth;
    ctx.arc(cx, cy, outer, start, end);
    ctx.arc(cx, cy, inner, end, start, true);
    ctx.closePath();
    ctx.globalAlpha = near ? 0.5 : 1;
    ctx.fill();
    ctx.globalAlpha = 1;
    ctx.stroke();
    const [lx, ly] = toScreen(cx, cy, 1, outer + 10, angle);
    ctx.fillStyle = colours.ink;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    if (count <= 12) ctx.fillText(String(i), lx, ly);
    ctx.textAlign = 'start';
    ctx.textBaseline = 'alphabetic';
  });
  drawRobot(ctx, cx, cy, robotPx, colours);
}

// A laser scan ({angle_min, angle_increment, range_min, range_max, ranges})
// drawn to scale; returns the number of valid points.
export function drawScan(canvas, scan) {
  const ctx = canvas.getContext('2d');
  const colours = styleOf(canvas);
  const { width, height } = canvas;
  ctx.clearRect(0, 0, width, height);
  const cx = width / 2;
  const cy = height / 2;
  const ranges = Array.isArray(scan.ranges) ? scan.ranges : [];
  const valid = [];
  ranges.forEach((r, i) => {
    if (typeof r === 'number' && Number.isFinite(r) && r > 0 && r >= scan.range_min && r <= scan.range_max) {
      valid.push([r, scan.angle_min + i * scan.angle_increment]);
    }
  });
  const farthest = valid.reduce((m, [r]) => Math.max(m, r), 0);
  const maxRange = Math.max(1, Math.min(scan.range_max || farthest, farthest * 1.1 || 1));
  const scale = (Math.min(width, height) / 2 - 10) / maxRange;
  drawRings(ctx, cx, cy, scale, maxRange, colours);

  // Field of view.
  if (ranges.length > 1) {
    ctx.strokeStyle = colours.grid;
    ctx.setLineDash([4, 4]);
    for (const a of [scan.angle_min, scan.angle_max]) {
      const [x, y] = toScreen(cx, cy, scale, maxRange, a);
      ctx.beginPath();
      ctx.moveTo(cx, cy);
      ctx.lineTo(x, y);
      ctx.stroke();
    }
    ctx.setLineDash([]);
  }

  // Outline of the free area, then the points.
  if (valid.length > 1) {
    ctx.fillStyle = colours.fill;
    ctx.beginPath();
    ctx.moveTo(cx, cy);
    for (const [r, a] of valid) ctx.lineTo(...toScreen(cx, cy, scale, r, a));
    ctx.closePath();
    ctx.fill();
  }
  ctx.fillStyle = colours.accent;
  for (const [r, a] of valid) {
    const [x, y] = toScreen(cx, cy, scale, r, a);
    ctx.fillRect(x - 1.5, y - 1.5, 3, 3);
  }

  // Scale bar of 1 m (or the ring step when 1 m does not fit).
  const bar = scale >= 40 ? 1 : niceStep(maxRange);
  ctx.strokeStyle = colours.ink;
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.moveTo(10, height - 12);
  ctx.lineTo(10 + bar * scale, height - 12);
  ctx.stroke();
  ctx.fillStyle = colours.ink;
  ctx.fillText(`${+bar.toFixed(2)} m`, 12, height - 18);
  ctx.lineWidth = 1;

  drawRobot(ctx, cx, cy, Math.max(4, 0.2 * scale), colours);
  return valid.length;
}
