/** Tag colour of an event level: amber for warning, red for error, neutral grey for the rest. */
export function eventTagType(eventType: unknown): 'warning' | 'danger' | 'info' {
  if (eventType === 'warning') return 'warning'
  if (eventType === 'error') return 'danger'
  return 'info'
}
