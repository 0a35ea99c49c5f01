/** A small line of counts, oldest left; nothing to draw below two points. */
export function Sparkline({
  values,
  className,
  "data-testid": testId,
}: {
  values: readonly number[];
  className?: string;
  "data-testid"?: string;
}) {
  if (values.length < 2) return null;
  const width = 120;
  const height = 28;
  const max = Math.max(1, ...values);
  const step = width / (values.length - 1);
  const points = values
    .map((v, i) => `${(i * step).toFixed(1)},${(height - 2 - (v / max) * (height - 4)).toFixed(1)}`)
    .join(" ");
  return (
    <svg
      viewBox={`0 0 ${width} ${height}`}
      className={className}
      preserveAspectRatio="none"
      aria-hidden="true"
      data-testid={testId}
    >
      <polyline points={points} fill="none" stroke="currentColor" strokeWidth="1.5" vectorEffect="non-scaling-stroke" />
    </svg>
  );
}
