import type { Component } from 'vue'
import { Document, Grid, Iphone, Key, Odometer, Reading, Setting, TrendCharts } from '@element-plus/icons-vue'
import type { Permission, Role } from '../../api/types'
import {
  CloudDownIcon,
  CloudUpIcon,
  DatabaseIcon,
  HistoryIcon,
  MegaphoneIcon,
  StopSignIcon,
  UserGroupIcon,
  UserSwitchIcon,
} from './icons'


export type MenuGroupKey = 'business' | 'ops'

export interface MenuItem {
  path: string
  label: string
  icon: Component
  group: MenuGroupKey
  /** at most one restriction: a role mark or a permission */
  mark?: 'admin+' | 'superadmin'
  perm?: Permission
}

export const MENU: readonly MenuItem[] = [
  { path: '/admin/dashboard', label: '数据面板', icon: Odometer, group: 'business' },
  { path: '/admin/software', label: '实例管理', icon: Grid, group: 'business', mark: 'admin+' },
  { path: '/admin/lua-scripts', label: '文件下发', icon: CloudDownIcon, group: 'business', mark: 'admin+' },
  { path: '/admin/cards', label: '卡密管理', icon: Key, group: 'business' },
  { path: '/admin/cloud-vars', label: '云变量', icon: DatabaseIcon, group: 'business', mark: 'admin+' },
  { path: '/admin/announcements', label: '公告管理', icon: MegaphoneIcon, group: 'business', mark: 'admin+' },
  { path: '/admin/blacklist', label: '我的黑名单', icon: StopSignIcon, group: 'business', perm: 'blacklist_manage' },
  { path: '/admin/sub-accounts', label: '子账号', icon: UserGroupIcon, group: 'business', mark: 'admin+' },
  { path: '/admin/logs', label: '事件日志', icon: Document, group: 'business' },
  { path: '/admin/docs', label: '接入文档', icon: Reading, group: 'business' },
  { path: '/admin/users', label: '租户管理', icon: UserSwitchIcon, group: 'ops', mark: 'superadmin' },
  { path: '/admin/device-blacklist', label: '设备黑名单', icon: Iphone, group: 'ops', mark: 'superadmin' },
  { path: '/admin/monitor', label: '系统监控', icon: TrendCharts, group: 'ops', mark: 'superadmin' },
  { path: '/admin/cloud-update', label: '云更新推送', icon: CloudUpIcon, group: 'ops', mark: 'superadmin' },
  { path: '/admin/global-logs', label: '全局日志', icon: HistoryIcon, group: 'ops', mark: 'superadmin' },
  { path: '/admin/settings', label: '系统设置', icon: Setting, group: 'ops', mark: 'superadmin' },
]

export const GROUPS: readonly { key: MenuGroupKey; title: string }[] = [
  { key: 'business', title: '业务管理' },
  { key: 'ops', title: '运维管理' },
]

export function isItemVisible(item: MenuItem, role: Role, hasPermission: (p: Permission) => boolean): boolean {
  if (item.mark === 'superadmin' && role !== 'superadmin') return false
  if (item.mark === 'admin+' && role === 'sub_account') return false
  if (item.perm !== undefined && role === 'sub_account' && !hasPermission(item.perm)) return false
  return true
}

/** The visible items by group, in table order; a group without visible items is left out. */
export function visibleGroups(
  role: Role,
  hasPermission: (p: Permission) => boolean,
): { key: MenuGroupKey; title: string; items: MenuItem[] }[] {
  return GROUPS.map((g) => ({
    ...g,
    items: MENU.filter((i) => i.group === g.key && isItemVisible(i, role, hasPermission)),
  })).filter((g) => g.items.length > 0)
}

/** The breadcrumb's page name: the table label for the path, visible or not. */
export function pageTitle(path: string): string {
  return MENU.find((i) => i.path === path)?.label ?? '管理后台'
}
