import type { Component } from 'vue'
import type { Tone } from '../../utils/dashboard'

/** What one counter card shows. */
export interface StatCardData {
  label: string
  value: string
  icon: Component
  iconTone: 'brand' | 'success' | 'info' | 'warning'
  foot: string
  footTone?: 'muted' | 'success' | 'warning'
  badge?: string
  badgeTone?: Tone
}
