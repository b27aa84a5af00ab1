/**
 * A server date-time text shown in the local time zone with the system locale's
 * date-and-time form. Empty or missing values give `empty`; a text that does not
 * read as a date is shown as received, so an odd server format is never hidden.
 */
export function localDateTime(value: string | null | undefined, empty: string): string {
  if (value === null || value === undefined || value === '') return empty
  const t = new Date(value)
  if (Number.isNaN(t.getTime())) return value
  return t.toLocaleString()
}
