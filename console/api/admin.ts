// One operation per management-server endpoint; each returns the client's response unchanged
// and the calling view reads `data`. Bodies and queries are built by the views exactly as their
// behaviour requires, so nothing here adds or drops fields.
import { apiClient, type Query } from './client'

type Id = string | number
type Body = Record<string, unknown>

// Dashboard
export const getDashboard = () => apiClient.get('/api/desktop/dashboard')
export const getDashboardChart = (params?: Query) => apiClient.get('/api/desktop/dashboard/chart', { params })
export const getSuperadminDashboard = () => apiClient.get('/api/desktop/superadmin/dashboard')

// Cards
export const getCards = (params: Query) => apiClient.get('/api/desktop/cards', { params })
export const updateCard = (id: Id, body: Body) => apiClient.put(`/api/desktop/cards/${id}`, body)
export const resetCardHwid = (id: Id) => apiClient.post(`/api/desktop/cards/${id}/reset-hwid`)
export const setCardsStatus = (body: Body) => apiClient.post('/api/desktop/cards/status', body)
export const deleteCards = (cardIds: Id[]) =>
  apiClient.delete('/api/desktop/cards', { params: { card_ids: cardIds.map(String) } })
export const batchBanFirstIp = (body: Body) => apiClient.post('/api/desktop/cards/batch-ban-first-ip', body)
export const generateCards = (body: Body) => apiClient.post('/api/desktop/cards/batch', body)
export const batchResetHwid = (body: Body) => apiClient.post('/api/desktop/cards/batch-reset-hwid', body)
export const batchRemarks = (body: Body) => apiClient.post('/api/desktop/cards/batch-remarks', body)
export const batchUnbindLimit = (body: Body) => apiClient.post('/api/desktop/cards/batch-unbind-limit', body)

// Software instances and maintenance
export const getSoftware = () => apiClient.get('/api/desktop/software')
export const createSoftware = (body: Body) => apiClient.post('/api/desktop/software', body)
export const updateSoftware = (id: Id, body: Body) => apiClient.put(`/api/desktop/software/${id}`, body)
export const deleteSoftware = (id: Id) => apiClient.delete(`/api/desktop/software/${id}`)
export const getMaintenance = () => apiClient.get('/api/desktop/maintenance')
export const setMaintenance = (body: Body) => apiClient.post('/api/desktop/maintenance', body)

// File distribution
export const getFileDistributionSoftware = () => apiClient.get('/api/desktop/file-distribution-software')
export const getLuaScripts = (params: Query) => apiClient.get('/api/desktop/lua-scripts', { params })
export const uploadLuaScript = (form: FormData, onProgress?: (percent: number) => void) =>
  apiClient.upload('/api/desktop/lua-scripts/upload', form, onProgress)
export const replaceLuaScript = (id: Id, form: FormData, onProgress?: (percent: number) => void) =>
  apiClient.upload(`/api/desktop/lua-scripts/${id}/replace`, form, onProgress)
export const deleteLuaScript = (id: Id) => apiClient.delete(`/api/desktop/lua-scripts/${id}`)
export const getLuaScriptContent = (id: Id) => apiClient.get(`/api/desktop/lua-scripts/${id}/file-content`)
export const saveLuaScriptContent = (id: Id, body: Body) =>
  apiClient.post(`/api/desktop/lua-scripts/${id}/save-content`, body)

// Cloud variables
export const getCloudVars = (params?: Query) => apiClient.get('/api/desktop/cloud-vars', { params })
export const createCloudVar = (body: Body) => apiClient.post('/api/desktop/cloud-vars', body)
export const updateCloudVar = (id: Id, body: Body) => apiClient.put(`/api/desktop/cloud-vars/${id}`, body)
export const deleteCloudVar = (id: Id) => apiClient.delete(`/api/desktop/cloud-vars/${id}`)

// Announcements
export const getAnnouncements = (params?: Query) => apiClient.get('/api/desktop/announcements', { params })
export const createAnnouncement = (body: Body) => apiClient.post('/api/desktop/announcements', body)
export const updateAnnouncement = (id: Id, body: Body) => apiClient.put(`/api/desktop/announcements/${id}`, body)
export const deleteAnnouncement = (id: Id) => apiClient.delete(`/api/desktop/announcements/${id}`)

// My blacklist
export const getBlacklist = (params?: Query) => apiClient.get('/api/desktop/blacklist', { params })
export const addBlacklist = (body: Body) => apiClient.post('/api/desktop/blacklist', body)
export const deleteBlacklist = (id: Id) => apiClient.delete(`/api/desktop/blacklist/${id}`)

// Sub-accounts
export const getSubAccounts = () => apiClient.get('/api/desktop/sub-accounts')
export const createSubAccount = (body: Body) => apiClient.post('/api/desktop/sub-accounts', body)
export const updateSubAccount = (id: Id, body: Body) => apiClient.put(`/api/desktop/sub-accounts/${id}`, body)
export const deleteSubAccount = (id: Id) => apiClient.delete(`/api/desktop/sub-accounts/${id}`)
export const sendEmailCode = (body: Body) => apiClient.post('/auth/custom/send-code', body)

// Logs and docs
export const getLogs = (params: Query) => apiClient.get('/api/desktop/logs', { params })
export const getDocsGuide = () => apiClient.get('/api/desktop/docs/guide')

// Operations (superadmin)
export const getUsers = (params?: Query) => apiClient.get('/api/desktop/users', { params })
export const updateUser = (id: Id, body: Body) => apiClient.patch(`/api/desktop/users/${id}`, body)
export const resetUserPassword = (id: Id, body: Body) => apiClient.post(`/api/desktop/users/${id}/reset-password`, body)
export const getDeviceBlacklist = (params?: Query) => apiClient.get('/api/desktop/device-blacklist', { params })
export const addDeviceBlacklist = (body: Body) => apiClient.post('/api/desktop/device-blacklist', body)
export const deleteDeviceBlacklist = (id: Id) => apiClient.delete(`/api/desktop/device-blacklist/${id}`)
export const getMonitor = () => apiClient.get('/api/desktop/monitor')
export const getCloudUpdateStatus = () => apiClient.get('/api/desktop/superadmin/cloud-update/status')
export const uploadCloudUpdate = (form: FormData, onProgress?: (percent: number) => void) =>
  apiClient.upload('/api/desktop/superadmin/cloud-update/upload', form, onProgress)
export const pushCloudUpdate = (body: Body) => apiClient.post('/api/desktop/superadmin/cloud-update/push', body)
export const cancelCloudUpdate = () => apiClient.post('/api/desktop/superadmin/cloud-update/cancel')
export const getGlobalLogs = (params: Query) => apiClient.get('/api/desktop/global-logs', { params })
