// How a phone is named under its name wherever the page lists one.
import type { DeviceDto } from '../bridge/types';

/** Its model and its iOS version: "iPhone 15 · iOS 17.5". */
export function phoneLine(phone: Pick<DeviceDto, 'model' | 'ios'>): string {
  return `${phone.model} · iOS ${phone.ios}`;
}
